#pragma once

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <thread>
#include <vector>

#include "manager/kept_snapshot.hpp"
#include "library_locks.hpp"
#include "pallacorde/monitor.hpp"
#include "pallacorde/progress_tracker.hpp"
#include "pallacorde/request_queue.hpp"
#include "pallacorde/scheduling_policy.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde {

// The shortest wait of the queue-processing thread between passes and of a waiting request between attempts, so
// that a zero or negative poll interval never turns a wait into a busy loop.
inline constexpr Duration kShortestPollWait = std::chrono::milliseconds(1);

// The poll interval a wait uses: the configured one, and never less than kShortestPollWait.
inline Duration effective_poll_interval(Duration configured) noexcept {
    return configured < kShortestPollWait ? kShortestPollWait : configured;
}

// What the queue processor needs of its manager. Each is called with no lock of the processor held.
class QueueHost {
public:
    virtual ~QueueHost() = default;
    enum class QueuedOutcome { Granted, Vanished, Stays };

    // Brings the state a pass hands the policy, kept by the queue-processing thread from one pass to the next, up
    // to now: the entries the manager's changes touched since are copied again (it is rebuilt after changes that
    // add, remove or reorder entries), and its timestamp and number of queued requests renewed, which gives what a
    // fresh snapshot would hold.
    virtual void refresh_snapshot(KeptSnapshot& kept) const = 0;
    virtual std::shared_ptr<SchedulingPolicy> policy() const = 0;
    // Drops what the manager keeps of queued requests that are no longer pending.
    virtual void forget_queued_except(const std::vector<ResourceRequest>& pending) = 0;
    // Under the manager's lock: grants the request when its agent and type are registered, the units available and
    // the grant safe, taking it off the queue; Vanished when its agent or type is gone.
    virtual QueuedOutcome grant_queued(const ResourceRequest& request) = 0;
    // Under the manager's lock taken shared once: how many of the first requests stay queued because their kept
    // verdict, short of units or unsafe, still holds (an attempt now would find it again), stopping at the first
    // that is to be tried.
    virtual std::size_t queued_held_by_verdicts(std::span<const ResourceRequest* const> requests) const = 0;
    virtual void emit_event(EventType type, std::string_view message, std::optional<AgentId> agent_id,
                            std::optional<ResourceTypeId> resource_type, std::optional<RequestId> request_id,
                            std::optional<Units> quantity) = 0;
    // Wakes every request waiting between attempts.
    virtual void wake_waiters() = 0;
    // For the stall-check thread at each start: the monitor set now, and the stall callback (empty when stalled
    // agents are not to be released).
    virtual std::shared_ptr<Monitor> current_monitor() const = 0;
    virtual StallCallback stall_callback() = 0;
};

// The queue-processing thread and the lifecycle of the manager's threads: start and stop of the processing thread
// and of the progress tracker's stall-check thread, under one lifecycle lock; the loop, one grant pass, the expiry
// of queued requests and the wait between passes.
//
// Locks: `lifecycle_mutex_` is held only for short steps and never while a thread is joined or a tracker started
// or stopped, so that the threads' callbacks may start or stop the manager. `wait_mutex_`, a leaf, is held by the
// wait between passes from its check of what ends it to the wait, and taken by every wake-up.
class QueueProcessor {
public:
    QueueProcessor(QueueHost& host, RequestQueue& queue, ProgressTracker* tracker, Duration poll_interval,
                   bool expire_timed_out);
    QueueProcessor(const QueueProcessor&) = delete;
    QueueProcessor& operator=(const QueueProcessor&) = delete;

    // Both idempotent; a stopped processor may be started again. A start and a stop on different threads do not
    // overlap: once stop() returns, neither thread runs, unless it is called on one of these threads itself.
    void start() PALLACORDE_EXCLUDES(lifecycle_mutex_);
    void stop() PALLACORDE_EXCLUDES(lifecycle_mutex_);
    bool is_running() const noexcept { return running_.load(); }
    // Whether the calling thread is the current queue-processing thread.
    bool on_processor_thread() const PALLACORDE_EXCLUDES(lifecycle_mutex_);
    // After the last stop: joins a queue-processing thread that stopped itself (not when called on it).
    void join_stopped() PALLACORDE_EXCLUDES(lifecycle_mutex_);

    // A request was queued: the next release lets a pass try it at once.
    void note_queued() noexcept { queue_untried_.fetch_or(kQueuedSincePass); }
    // Whether a queued request may be untried since a change: one was queued after the last pass began, or a pass
    // has not yet had every pending request ordered by the policy (the last one left some out, or the policy threw).
    bool queue_untried() const noexcept { return queue_untried_.load() != 0; }
    // Under the registry lock held exclusively: a change that may let a queued request go, followed by wake(). The
    // wait after a pass that began before it is not started, or is ended by that wake-up.
    void note_change() noexcept { changed_since_pass_.store(true); }
    // Cuts the wait between passes short. After a change that ends the wait (a stop, a new run, note_change), it
    // ends the wait in progress, and one about to begin: the wait checks and begins under the lock it takes.
    void wake() noexcept PALLACORDE_EXCLUDES(wait_mutex_);

    // Test-only: where a test may hold a thread to open a race's window wide. BeforeWait: on the queue-processing
    // thread, once it has found that nothing ends its wait, right before it waits. AfterWake: on the thread of a
    // wake(), once its wake-up is made. Null outside tests; a test sets it before the threads it holds start.
    enum class TestPause { BeforeWait, AfterWake };
    using TestPauseHook = void (*)(const QueueProcessor& processor, TestPause where);
    static inline std::atomic<TestPauseHook> test_pause{nullptr};

private:
    // Clears the mark of a start in progress when the start ends, however it ends.
    class StartInProgress;

    void loop();
    void pass(KeptSnapshot& kept);
    // The pass that marked itself with `ordering` has had every pending request ordered: none is untried, unless a
    // request was queued or another pass began since.
    void note_all_ordered(std::uint64_t ordering) noexcept;
    void grant(const ResourceRequest& request);
    void expire();
    void wait_for_next_pass() PALLACORDE_EXCLUDES(wait_mutex_);
    // On the queue-processing thread: whether the processor runs and this thread serves the current run.
    bool serving() const noexcept;
    // Whether the calling thread is one that a start or stop in progress may be waiting for.
    bool on_own_thread() const PALLACORDE_REQUIRES(lifecycle_mutex_);
    // Waits while a start on another thread is in progress, unless waiting could deadlock.
    void wait_for_start_to_end(ExclusiveLock<Mutex>& lifecycle) PALLACORDE_REQUIRES(lifecycle_mutex_);
    // Starts a queue-processing thread for a new run, joining one that had stopped itself.
    void start_processor() PALLACORDE_EXCLUDES(lifecycle_mutex_);
    // The handle of the queue-processing thread, empty when called on that thread.
    std::thread take_processor_unless_current() PALLACORDE_REQUIRES(lifecycle_mutex_);
    // A stop whose wait for the thread it stopped ended with an exception (BlockingNotice::between_sleeps) leaves
    // the thread to be joined later, as one that stopped itself.
    void join_later(std::thread stopped) PALLACORDE_EXCLUDES(lifecycle_mutex_);

    QueueHost& host_;
    RequestQueue& queue_;
    ProgressTracker* const tracker_;
    const Duration poll_interval_;
    const bool expire_timed_out_;

    mutable Mutex lifecycle_mutex_;
    std::thread processor_thread_ PALLACORDE_GUARDED_BY(lifecycle_mutex_);
    // Ready once that thread has left its loop.
    std::shared_future<void> processor_left_ PALLACORDE_GUARDED_BY(lifecycle_mutex_);
    // A start is between setting running_ and having started both threads; stop waits for it to end.
    bool starting_ PALLACORDE_GUARDED_BY(lifecycle_mutex_) = false;
    ConditionVariable start_ended_;
    // Counts the queue-processing threads started; a thread of an older run stops serving.
    std::atomic<std::uint64_t> processor_run_{0};
    // Set and cleared by start and stop under lifecycle_mutex_; read anywhere.
    std::atomic<bool> running_{false};
    // What may have been left untried: kQueuedSincePass when a request was queued after the last pass began; above
    // it, the run of the pass that marked itself as it began, until that pass has every pending request ordered.
    static constexpr std::uint64_t kQueuedSincePass = 1;
    std::atomic<std::uint64_t> queue_untried_{0};
    // Set by note_change, cleared as a pass begins; read under wait_mutex_ before the wait.
    std::atomic<bool> changed_since_pass_{false};
    // The wait between passes and its wake-up. What ends the wait (running_, processor_run_, changed_since_pass_)
    // changes before the wake-up takes the lock, and the wait reads it with the lock held up to the wait, so that no
    // wake-up falls between the two. Noticing, so that a wake-up gives its thread's notice before it blocks behind
    // the wait's check (a thread that keeps an interpreter's lock gives it up first).
    NoticingMutex wait_mutex_;
    NoticingConditionVariable cv_;
};

}  // namespace pallacorde
