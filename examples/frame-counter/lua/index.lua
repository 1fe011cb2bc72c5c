-- Frame counter: a camera worker takes frames and counts the objects that a (simulated)
-- detector finds in each; a statistics event worker follows the camera's frame events.
--
-- The worker and the event worker run this file in Lua states of their own, so they share no
-- globals: they meet through the instance (its state tree and the events it carries), and
-- every frame's result also goes to the instance's output sink.

function onCreateInstance(instance)
    -- onStartInstance gets only the instance's name; keep the instance for it.
    hostInstance = instance
    instance:setStateValue("frames", 0)
    instance:setStateValue("detections", 0)
end

function onStartInstance(name)
    hostInstance:createEventWorker("initStatistics", "onFrame", "frame")
    hostInstance:createWorker("initCamera", "runCamera")
end

-- Camera worker: one frame per step, paced by the configured frame rate.

local camera = {}

function initCamera(instance)
    camera.instance = instance
    camera.frames = 0
    camera.detections = 0
    camera.periodMs = 1000 // instance:getConfigValueOr("Camera/FrameRate", 25)
    camera.maxObjects = instance:getConfigValueOr("Detector/MaxObjects", 4)
    math.randomseed(instance:getConfigValueOr("Detector/Seed", 1))
    return true
end

function runCamera(nowMs)
    local objects = math.random(0, camera.maxObjects)
    camera.frames = camera.frames + 1
    camera.detections = camera.detections + objects

    local instance = camera.instance
    instance:setStateValue("frames", camera.frames)
    instance:setStateValue("detections", camera.detections)
    local result = { frame = camera.frames, objects = objects }
    instance:writeOutputSink("detections", instance:getName(), result, "")
    instance:postEvent("frame", "", result)
    instance:sleep(camera.periodMs)
    return true
end

-- Statistics event worker: runs for every "frame" event of this instance.

local statistics = { frames = 0, objects = 0, busiest = 0 }

function initStatistics(instance)
    statistics.instance = instance
    return true
end

function onFrame(frame, topic)
    statistics.frames = statistics.frames + 1
    statistics.objects = statistics.objects + frame.objects
    statistics.busiest = math.max(statistics.busiest, frame.objects)
    local perFrame = math.floor(statistics.objects / statistics.frames * 100 + 0.5) / 100
    statistics.instance:setStateValue("per_frame", perFrame)
    statistics.instance:setStateValue("most_objects", statistics.busiest)
end
