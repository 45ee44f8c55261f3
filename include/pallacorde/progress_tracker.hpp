#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/monitor.hpp"
#include "pallacorde/internal/thread_annotations.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde {

struct ProgressConfig {
    // Read by the resource manager only: it builds a tracker when this is set.
    bool enabled = false;
    Duration default_stall_threshold = std::chrono::seconds(120);
    // Wait between the end of one stall check and the start of the next.
    Duration check_interval = std::chrono::seconds(5);
    bool auto_release_on_stall = false;
};

struct ProgressRecord {
    std::unordered_map<std::string, double> metrics;
    TimePoint last_update{};
    // Absent: the tracker's default threshold applies.
    std::optional<Duration> stall_threshold;
    bool is_stalled = false;
};

// Called on the stall-check thread for each newly stalled agent.
using StallCallback = std::function<void(AgentId)>;

// True when the record counts as stalled at `now`: it has been updated at least once (non-zero
// last_update) and the silence is strictly longer than its own threshold or, lacking one, the default.
bool exceeds_stall_threshold(const ProgressRecord& record, TimePoint now, Duration default_threshold) noexcept;

// Keeps per-agent progress metrics and detects silent agents on a background thread.
// No tracker lock is held while an event is delivered or the stall callback runs.
class ProgressTracker {
public:
    explicit ProgressTracker(ProgressConfig config);
    ~ProgressTracker();

    ProgressTracker(const ProgressTracker&) = delete;
    ProgressTracker& operator=(const ProgressTracker&) = delete;
    ProgressTracker(ProgressTracker&&) = delete;
    ProgressTracker& operator=(ProgressTracker&&) = delete;

    // Creates a fresh record, replacing any earlier one.
    void register_agent(AgentId agent_id);
    void deregister_agent(AgentId agent_id);

    // Stores the metric, refreshes last_update, clears a stall mark; emits AgentProgressReported
    // and, when the agent was stalled, AgentStallResolved. Unregistered ids are ignored.
    void report_progress(AgentId agent_id, const std::string& metric_name, double value);
    void set_agent_stall_threshold(AgentId agent_id, Duration threshold);

    bool is_stalled(AgentId agent_id) const;
    // In ascending id.
    std::vector<AgentId> get_stalled_agents() const;
    std::optional<ProgressRecord> get_progress(AgentId agent_id) const;

    // Stores the monitor and callback and starts the stall-check thread; nothing when running.
    void start(std::shared_ptr<Monitor> monitor, StallCallback on_stall);
    // Ends the stall-check thread and waits for it; nothing when not running.
    void stop();
    // Whether the calling thread is this tracker's stall-check thread.
    bool on_check_thread() const noexcept;

private:
    void check_loop() PALLACORDE_EXCLUDES(mutex_, wait_mutex_);
    void check_for_stalls() PALLACORDE_EXCLUDES(mutex_);
    void wait_for_next_check() PALLACORDE_EXCLUDES(wait_mutex_);
    // Swaps the monitor and callback in; the replaced ones are left in the arguments, to be released by the caller
    // once it holds no lock, as their destructors may call back.
    void swap_observers(std::shared_ptr<Monitor>& monitor, StallCallback& on_stall) PALLACORDE_EXCLUDES(mutex_);
    std::shared_ptr<Monitor> current_monitor() const PALLACORDE_EXCLUDES(mutex_);
    void emit_event(EventType type, std::string message, AgentId agent_id) PALLACORDE_EXCLUDES(mutex_);

    const ProgressConfig config_;
    mutable internal::Mutex mutex_;
    std::unordered_map<AgentId, ProgressRecord> records_ PALLACORDE_GUARDED_BY(mutex_);
    // Serialises start and stop. A start or stop from the stall-check thread itself (from a monitor or the stall
    // callback) does not take it and leaves check_thread_ alone.
    internal::Mutex lifecycle_mutex_ PALLACORDE_ACQUIRED_BEFORE(mutex_);
    std::thread check_thread_ PALLACORDE_GUARDED_BY(lifecycle_mutex_);
    // The only state stop and the stall-check thread share without a lock.
    std::atomic<bool> running_{false};
    // Taken only around the wait between checks and its wake-up, never together with mutex_.
    internal::Mutex wait_mutex_;
    internal::ConditionVariable wait_cv_;
    std::shared_ptr<Monitor> monitor_ PALLACORDE_GUARDED_BY(mutex_);
    StallCallback stall_callback_ PALLACORDE_GUARDED_BY(mutex_);
};

}  // namespace pallacorde
