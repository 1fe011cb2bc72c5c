-- An event worker whose callback only counts the delivery.

function initEvents(instance)
    return true
end

function onEvent(value, text)
    bench.count()
end
