#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "pallacorde/monitor.hpp"

// Shared steps of the components that deliver events to a monitor held under their own mutex.
namespace pallacorde::event_delivery {

// A counted copy of the monitor in `slot`, taken under `mutex`, so the event is delivered with no lock held.
inline std::shared_ptr<Monitor> copy_monitor(std::mutex& mutex, const std::shared_ptr<Monitor>& slot) {
    std::lock_guard lock(mutex);
    return slot;
}

// A new event of the kind, stamped with the steady clock's now; the optional fields are absent.
inline MonitorEvent stamped(EventType type, std::string message) {
    MonitorEvent event;
    event.type = type;
    event.timestamp = Clock::now();
    event.message = std::move(message);
    return event;
}

}  // namespace pallacorde::event_delivery
