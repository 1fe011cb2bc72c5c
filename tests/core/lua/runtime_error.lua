-- Parses, then fails on the fourth line while running.
local function explode()
end
error("exploded while loading")
