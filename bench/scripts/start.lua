-- An instance whose start makes eight workers; each steps once a millisecond.

local self
local own

function onCreateInstance(instance)
    self = instance
end

function onStartInstance()
    for _ = 1, 8 do
        self:createWorker("initWorker", "run")
    end
end

function initWorker(instance)
    own = instance
    return true
end

function run()
    own:sleep(1)
    return true
end
