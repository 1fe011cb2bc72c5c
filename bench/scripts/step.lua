-- A worker whose run function does nothing, so that what a step costs is its bookkeeping.

function onStartInstance()
end

function initWorker(instance)
    bench.pin()
    return true
end

function run()
    return true
end
