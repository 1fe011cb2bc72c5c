-- Times rounds of one instance operation into the benchmark's open slot, on whichever thread
-- calls timeRound: a worker's step, or the benchmark's own thread.

local rounds = 100
local own

local operations = {
    [0] = function(instance)
        for _ = 1, rounds do
            instance:isRunning()
        end
    end,
    [1] = function(instance)
        for _ = 1, rounds do
            instance:getConfigValue("bench")
        end
    end,
    [2] = function(instance)
        for _ = 1, rounds do
            instance:setConfigValue("bench", 1)
        end
    end,
}

function timeRound(instance)
    local slot, operation = bench.slot()
    if slot < 0 then
        return
    end
    local start = bench.clock()
    operations[operation](instance)
    bench.record(slot, bench.clock() - start, rounds)
end

function onStartInstance()
end

function initWorker(instance)
    own = instance
    bench.pin()
    return true
end

function runRounds()
    timeRound(own)
    return true
end
