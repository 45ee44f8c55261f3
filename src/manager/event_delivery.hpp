#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A new event of the kind, stamped like `stamped`, filled in place in an event this thread keeps: a message longer
// than the short-string buffer then costs no allocation once one as long was delivered. A delivery made from inside
// another on the same thread (a monitor that calls back into the library) gets an event of its own, leaving the one
// being delivered untouched. Monitors are given a const reference for the call only, so reuse is invisible to them.
class ReusedEvent {
public:
    // Flattened, so that the copy of the message into the kept buffer is written out here whatever the caller's size
    // (otherwise the compiler chooses between an inlined and a called std::string replace by the caller's size).
    [[gnu::flatten]] ReusedEvent(EventType type, std::string_view message)
        : kept_(this_thread_kept()), event_(claim()) {
        event_->type = type;
        event_->timestamp = Clock::now();
        try {
            event_->message.assign(message);
        } catch (...) {
            release();
            throw;
        }
        event_->agent_id.reset();
        event_->resource_type.reset();
        event_->request_id.reset();
        event_->quantity.reset();
        event_->safety_result.reset();
        event_->target_agent_id.reset();
        event_->cycle_path.reset();
    }
    ~ReusedEvent() { release(); }
    ReusedEvent(const ReusedEvent&) = delete;
    ReusedEvent& operator=(const ReusedEvent&) = delete;

    MonitorEvent& event() noexcept { return *event_; }

private:
    void release() noexcept {
        if (event_ != &kept_.event) return;
        // An unusually long message (an unsafe verdict naming many agents) is not kept for the thread's lifetime.
        if (kept_.event.message.capacity() > kLongestKept) std::string().swap(kept_.event.message);
        kept_.in_use = false;
    }

    static constexpr std::size_t kLongestKept = 256;
    struct Kept {
        MonitorEvent event;
        bool in_use = false;
    };
    static Kept& this_thread_kept() {
        thread_local Kept kept;
        return kept;
    }
    MonitorEvent* claim() {
        if (kept_.in_use) return &own_.emplace();
        kept_.in_use = true;
        return &kept_.event;
    }

    Kept& kept_;
    std::optional<MonitorEvent> own_;  // built only for a delivery from inside another
    MonitorEvent* event_;
};

}  // namespace pallacorde::event_delivery
