-- Solution script of the frame counter. It runs in one Lua state of its own, on the thread that
-- links or unlinks an instance: the state lives from the first instance's start to the last
-- one's stop, so what it counts covers one such stretch.

local running = 0

function onStartup(solution)
    print("frame-counter: solution starting")
end

function onStartInstance(solution, instance)
    running = running + 1
    print("frame-counter: " .. instance:getName() .. " joins (" .. running .. " running)")
end

function onStopInstance(solution, instance)
    running = running - 1
    print("frame-counter: " .. instance:getName() .. " leaves (" .. running .. " running)")
end

function onShutdown(solution)
    print("frame-counter: solution shutting down")
end
