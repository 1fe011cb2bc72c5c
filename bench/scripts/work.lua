-- A worker whose step does about 2 us of Lua: bench.iterations() rounds of a loop.

local iterations = 1

function onStartInstance()
end

function initWorker(instance)
    iterations = bench.iterations()
    return true
end

function work()
    local sum = 0
    for i = 1, iterations do
        sum = sum + i
    end
    return true
end
