/*
 * Keeps one record per registered agent with its last progress time, metrics and stall flag, and
 * runs a background check thread that marks agents whose last update is older than their threshold
 * as stalled, emitting an event and optionally calling the stall callback for each. A later
 * progress report clears the flag and reports the stall as resolved. Records, the monitor and the
 * callback share mutex_; starting and joining the thread go through lifecycle_mutex_ and running_;
 * the sleep between checks uses wait_mutex_ and wait_cv_ so that stop can cut it short. Start and
 * stop may be called from the check thread itself, which is then left running or unjoined rather
 * than joined by itself.
 */
#include "pallacorde/progress_tracker.hpp"

#include <algorithm>
#include <utility>

#include "manager/event_delivery.hpp"
#include "library_locks.hpp"
#include "pallacorde/dropped_exceptions.hpp"
#include "saturating.hpp"

namespace pallacorde {

namespace {

// The tracker whose stall-check thread is the current thread, if any.
thread_local const ProgressTracker* current_checker = nullptr;

}  // namespace

// A zero last_update counts as never updated, so such a record never stalls; a per-agent threshold
// overrides the default. Example: last update at 10s, threshold 5s: at 15s the gap is exactly 5s,
// not more, so no stall; just after 15s it stalls.
bool exceeds_stall_threshold(const ProgressRecord& record, TimePoint now, Duration default_threshold) noexcept {
    if (record.last_update.time_since_epoch().count() == 0) return false;
    const Duration threshold = record.stall_threshold.value_or(default_threshold);
    return now - record.last_update > threshold;
}

ProgressTracker::ProgressTracker(ProgressConfig config) : config_(config) {}

ProgressTracker::~ProgressTracker() {
    stop();
}

void ProgressTracker::register_agent(AgentId agent_id) {
    // The time is read before the lock so the lock covers only the insert; registering an existing
    // id replaces its record, dropping its metrics, threshold and stall flag.
    ProgressRecord record;
    record.last_update = Clock::now();
    ExclusiveLock lock(mutex_);
    records_.insert_or_assign(agent_id, std::move(record));
}

void ProgressTracker::deregister_agent(AgentId agent_id) {
    ExclusiveLock lock(mutex_);
    records_.erase(agent_id);
}

void ProgressTracker::report_progress(AgentId agent_id, const std::string& metric_name, double value) {
    bool was_stalled = false;
    {
        ExclusiveLock lock(mutex_);
        auto it = records_.find(agent_id);
        if (it == records_.end()) return;
        ProgressRecord& record = it->second;
        record.metrics[metric_name] = value;
        record.last_update = Clock::now();
        // The flag is read and cleared in one step under the lock, so only one report per stall
        // emits the resolved event.
        was_stalled = std::exchange(record.is_stalled, false);
    }
    // Events are emitted after the lock is released, since emit_event takes mutex_ again to read
    // the monitor; reports for unknown agents returned earlier with no event.
    const std::string id = std::to_string(agent_id);
    emit_event(EventType::AgentProgressReported,
               "Agent " + id + " reported progress: " + metric_name + " = " + std::to_string(value), agent_id);
    if (was_stalled) {
        emit_event(EventType::AgentStallResolved, "Agent " + id + " stall resolved after progress report", agent_id);
    }
}

void ProgressTracker::set_agent_stall_threshold(AgentId agent_id, Duration threshold) {
    ExclusiveLock lock(mutex_);
    auto it = records_.find(agent_id);
    // Unknown agents are ignored; the new threshold applies from the next check.
    if (it != records_.end()) it->second.stall_threshold = threshold;
}

bool ProgressTracker::is_stalled(AgentId agent_id) const {
    ExclusiveLock lock(mutex_);
    auto it = records_.find(agent_id);
    return it != records_.end() && it->second.is_stalled;
}

std::vector<AgentId> ProgressTracker::get_stalled_agents() const {
    std::vector<AgentId> stalled;
    ExclusiveLock lock(mutex_);
    for (const auto& [agent_id, record] : records_) {
        if (record.is_stalled) stalled.push_back(agent_id);
    }
    // Sorted so callers get ascending ids whatever order records_ yields.
    std::sort(stalled.begin(), stalled.end());
    return stalled;
}

std::optional<ProgressRecord> ProgressTracker::get_progress(AgentId agent_id) const {
    ExclusiveLock lock(mutex_);
    auto it = records_.find(agent_id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
}

void ProgressTracker::start(std::shared_ptr<Monitor> monitor, StallCallback on_stall) {
    if (on_check_thread()) {
        // Restarted from a monitor or callback after a stop on this thread: this thread is still
        // the check thread and simply keeps looping.
        if (running_) return;
        swap_observers(monitor, on_stall);
        running_ = true;
        return;
    }
    ExclusiveLock lifecycle(lifecycle_mutex_);
    if (running_) return;
    // A thread stopped from within itself is left joinable; it has seen the cleared flag.
    if (check_thread_.joinable()) check_thread_.join();
    // Observers are installed before the thread starts, so its first check already sees them; the
    // replaced ones come back in the arguments and are released when start returns.
    swap_observers(monitor, on_stall);
    running_ = true;
    check_thread_ = std::thread(&ProgressTracker::check_loop, this);
}

void ProgressTracker::stop() {
    // running_ is cleared before the notify, and the notify is made under wait_mutex_, so a check
    // that is about to wait sees the cleared flag instead of sleeping a full interval.
    running_ = false;
    {
        ExclusiveLock lock(wait_mutex_);
        wait_cv_.notify_all();
    }
    // A stop from within a monitor or the stall callback cannot wait for its own thread; the loop
    // ends when the current check returns, and the next start or the destructor joins it.
    if (on_check_thread()) return;
    ExclusiveLock lifecycle(lifecycle_mutex_);
    // A start that slipped in after the flag was cleared sets running_ again and has already
    // replaced the thread; that fresh thread must not be joined here.
    if (check_thread_.joinable() && !running_) check_thread_.join();
}

void ProgressTracker::swap_observers(std::shared_ptr<Monitor>& monitor, StallCallback& on_stall) {
    ExclusiveLock lock(mutex_);
    // Swapping hands the old monitor and callback back to the caller, so they are destroyed
    // outside mutex_.
    monitor_.swap(monitor);
    stall_callback_.swap(on_stall);
}

bool ProgressTracker::on_check_thread() const noexcept {
    return current_checker == this;
}

void ProgressTracker::check_loop() {
    // Marks this thread so that on_check_thread tells start and stop when they are called from a
    // monitor or the stall callback.
    current_checker = this;
    while (running_) {
        try {
            check_for_stalls();
        } catch (...) {
            report_dropped_exception({"stall check"});  // out of memory while collecting; the next check tries again
        }
        wait_for_next_check();
    }
    current_checker = nullptr;
}

void ProgressTracker::wait_for_next_check() {
    ExclusiveLock lock(wait_mutex_);
    // The deadline is fixed once, so notifications that leave running_ set do not stretch the
    // interval; the saturating add keeps a huge interval from wrapping into the past.
    const TimePoint deadline = saturating::add(Clock::now(), config_.check_interval);
    while (running_) {
        if (wait_cv_.wait_until(lock, deadline) == std::cv_status::timeout) break;
    }
}

void ProgressTracker::check_for_stalls() {
    std::vector<AgentId> newly_stalled;
    StallCallback callback;
    {
        // The flag is set under the lock, so each stall is reported once until a progress report
        // clears it.
        ExclusiveLock lock(mutex_);
        const TimePoint now = Clock::now();
        for (auto& [agent_id, record] : records_) {
            if (record.is_stalled) continue;
            if (exceeds_stall_threshold(record, now, config_.default_stall_threshold)) {
                record.is_stalled = true;
                newly_stalled.push_back(agent_id);
            }
        }
        // The callback is copied under the lock and called after it is released, so a callback
        // that releases resources or calls back into the tracker does not deadlock on mutex_.
        if (config_.auto_release_on_stall) callback = stall_callback_;
    }
    std::sort(newly_stalled.begin(), newly_stalled.end());  // events and callbacks in ascending id
    for (AgentId agent_id : newly_stalled) {
        try {
            emit_event(EventType::AgentStalled,
                       "Agent " + std::to_string(agent_id) + " has stalled (no progress reported)", agent_id);
        } catch (...) {
            report_dropped_exception({"Monitor.on_event"});  // a failing monitor must not stop the check
        }
        if (!callback) continue;
        try {
            callback(agent_id);
        } catch (...) {
            report_dropped_exception({"stall callback of agent", agent_id});  // nor a failing callback
        }
    }
}

std::shared_ptr<Monitor> ProgressTracker::current_monitor() const {
    ExclusiveLock lock(mutex_);
    // A copy of the shared pointer keeps the monitor alive during on_event even if it is replaced
    // meanwhile.
    return monitor_;
}

void ProgressTracker::emit_event(EventType type, std::string message, AgentId agent_id) {
    const auto monitor = current_monitor();
    if (!monitor) return;
    MonitorEvent event = event_delivery::stamped(type, std::move(message));
    event.agent_id = agent_id;
    monitor->on_event(event);
}

}  // namespace pallacorde
