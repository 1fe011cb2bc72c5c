-- Functions the engine tests call, and a module found beside the script.
local helper = require("helper_module")

moduleValue = helper.value
counter = 0

function add(a, b)
    return a + b
end

function echo(...)
    return ...
end

function bump()
    counter = counter + 1
    return counter
end

function fail()
    error("deliberate failure")
end

helpers = {
    twice = function(x)
        return x * 2
    end,
}
