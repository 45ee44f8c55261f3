#pragma once
// A monitor for the component tests: records every event from any thread, lets a test run a hook on
// the delivering thread, and waits for events with a bound.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "finishes_within.hpp"
#include "pallacorde/monitor.hpp"

namespace pallacorde::testing {

class EventRecorder : public Monitor {
public:
    using Hook = std::function<void(const MonitorEvent&)>;
    static constexpr std::chrono::seconds kBound = kGenerousDeadline;

    void on_event(const MonitorEvent& event) override {
        if (Hook hook = current_hook()) hook(event);  // a throwing hook leaves the event unrecorded
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        cv_.notify_all();
    }
    void on_snapshot(const SystemSnapshot&) override {}

    // Runs on the delivering thread before the event is recorded; may throw or call back.
    void set_hook(Hook hook) {
        std::lock_guard lock(mutex_);
        hook_ = std::move(hook);
    }

    std::vector<MonitorEvent> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Returns the events recorded so far and forgets them.
    std::vector<MonitorEvent> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(events_, {});
    }
    std::vector<MonitorEvent> events_for(AgentId agent, EventType type) const {
        std::vector<MonitorEvent> found;
        for (const auto& event : events()) {
            if (event.type == type && event.agent_id == agent) found.push_back(event);
        }
        return found;
    }
    // True once `count` events of the kind for the agent have arrived; false after the bound.
    bool wait_for(AgentId agent, EventType type, std::size_t count = 1) const {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kBound, [&] {
            const auto seen = std::count_if(events_.begin(), events_.end(), [&](const MonitorEvent& event) {
                return event.type == type && event.agent_id == agent;
            });
            return static_cast<std::size_t>(seen) >= count;
        });
    }

private:
    Hook current_hook() const {
        std::lock_guard lock(mutex_);
        return hook_;
    }

    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<MonitorEvent> events_;
    Hook hook_;
};

// A monitor that runs a piece of work from its destructor, to show where its last owner lets it go.
class ReleaseProbe : public Monitor {
public:
    explicit ReleaseProbe(std::function<void()> on_release) : on_release_(std::move(on_release)) {}
    ~ReleaseProbe() override { on_release_(); }
    void on_event(const MonitorEvent&) override {}
    void on_snapshot(const SystemSnapshot&) override {}

private:
    std::function<void()> on_release_;
};

}  // namespace pallacorde::testing
