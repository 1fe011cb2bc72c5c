-- The third line does not parse.
local fine = 1
local broken = = 2
