-- Event workers: onEvent only counts its deliveries, telling the benchmark once every 64 so
-- that the count costs next to nothing; onGate holds the delivering thread while the
-- benchmark's gate is shut.

local pending = 0

function initEvents(instance)
    return true
end

function onEvent(value, text)
    pending = pending + 1
    if pending == 64 then
        bench.count(pending)
        pending = 0
    end
end

function onGate(value, text)
    bench.hold()
end
