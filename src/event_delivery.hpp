#pragma once

#include <memory>
#include <string>
#include <utility>

#include "pallacorde/monitor.hpp"

// The shared step of the components that deliver events to a monitor.
namespace pallacorde::event_delivery {

// A new event of the kind, stamped with the steady clock's now; the optional fields are absent.
inline MonitorEvent stamped(EventType type, std::string message) {
    MonitorEvent event;
    event.type = type;
    event.timestamp = Clock::now();
    event.message = std::move(message);
    return event;
}

}  // namespace pallacorde::event_delivery
