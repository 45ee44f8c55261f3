#include "manager/queue_processor.hpp"

#include <algorithm>
#include <span>
#include <unordered_map>
#include <utility>

#include "pallacorde/dropped_exceptions.hpp"
#include "saturating.hpp"

namespace pallacorde {

namespace {

// The processor whose queue-processing thread the current thread is, and the run (counted by start) it serves;
// null and 0 on other threads.
thread_local const QueueProcessor* processing_for = nullptr;
thread_local std::uint64_t processing_run = 0;

// Runs a step of the queue-processing thread that calls a policy, a monitor or a request callback: whatever they
// throw is reported as coming from `from` and dropped there, so that the thread keeps serving.
template <typename Step>
void dropping_exceptions(DroppedFrom from, Step&& step) noexcept {
    try {
        step();
    } catch (...) {
        report_dropped_exception(from);
    }
}

// Calls the test's hook, when one is set.
void pause_for_test(const QueueProcessor& processor, QueueProcessor::TestPause where) {
    if (const QueueProcessor::TestPauseHook hook = QueueProcessor::test_pause.load(std::memory_order_relaxed)) {
        hook(processor, where);
    }
}

}  // namespace

class QueueProcessor::StartInProgress {
public:
    explicit StartInProgress(QueueProcessor& processor) : processor_(processor) {}
    StartInProgress(const StartInProgress&) = delete;
    StartInProgress& operator=(const StartInProgress&) = delete;
    // A stop that came meanwhile on one of the processor's own threads did not wait for this start; what the start
    // began after it is stopped here.
    ~StartInProgress() {
        std::thread finished;
        bool stopped_meanwhile = false;
        {
            ExclusiveLock<Mutex> lifecycle(processor_.lifecycle_mutex_);
            processor_.starting_ = false;
            stopped_meanwhile = !processor_.running_.load();
            if (stopped_meanwhile) finished = processor_.take_processor_unless_current();
        }
        processor_.start_ended_.notify_all();
        if (!stopped_meanwhile) return;
        if (processor_.tracker_) processor_.tracker_->stop();
        processor_.wake();
        if (finished.joinable()) finished.join();
    }

private:
    QueueProcessor& processor_;
};

QueueProcessor::QueueProcessor(QueueHost& host, RequestQueue& queue, ProgressTracker* tracker, Duration poll_interval,
                               bool expire_timed_out)
    : host_(host),
      queue_(queue),
      tracker_(tracker),
      poll_interval_(effective_poll_interval(poll_interval)),
      expire_timed_out_(expire_timed_out) {}

// ---- Lifecycle -------------------------------------------------------------------------------------

void QueueProcessor::start() {
    bool keep_current_thread = false;
    {
        ExclusiveLock<Mutex> lifecycle(lifecycle_mutex_);
        wait_for_start_to_end(lifecycle);
        if (running_.exchange(true)) return;
        starting_ = true;
        // Restarted from a callback of the queue-processing thread that had stopped itself: that thread is still
        // in its loop and carries on serving.
        keep_current_thread = processor_thread_.get_id() == std::this_thread::get_id();
    }
    const StartInProgress in_progress(*this);
    if (tracker_) tracker_->start(host_.current_monitor(), host_.stall_callback());
    if (!keep_current_thread) start_processor();
}

void QueueProcessor::start_processor() {
    std::thread finished;
    {
        ExclusiveLock<Mutex> lifecycle(lifecycle_mutex_);
        const std::uint64_t run = ++processor_run_;
        std::promise<void> leaving;
        std::shared_future<void> left = leaving.get_future().share();
        std::thread fresh([this, run, leaving = std::move(leaving)]() mutable {
            processing_for = this;
            processing_run = run;
            loop();
            leaving.set_value();
        });
        // A thread that stopped itself and was never joined; it ends once it sees that a new run began. When the
        // new thread cannot be created, it stays in place for the next stop or the destructor to join.
        finished = std::exchange(processor_thread_, std::move(fresh));
        processor_left_ = std::move(left);
    }
    if (finished.joinable()) {
        wake();  // cuts its wait short
        finished.join();
    }
}

void QueueProcessor::stop() {
    std::thread finished;
    std::shared_future<void> left;
    {
        ExclusiveLock<Mutex> lifecycle(lifecycle_mutex_);
        wait_for_start_to_end(lifecycle);
        if (!running_.exchange(false)) return;
        finished = take_processor_unless_current();
        left = processor_left_;
    }
    if (tracker_) tracker_->stop();
    host_.wake_waiters();
    wake();
    queue_.notify();
    // Joined outside the lifecycle lock, so that the thread's callbacks may still start or stop the manager.
    if (!finished.joinable()) return;
    try {
        wait_noticing(left);
    } catch (...) {
        join_later(std::move(finished));
        throw;
    }
    finished.join();
}

void QueueProcessor::join_later(std::thread stopped) {
    {
        ExclusiveLock<Mutex> lifecycle(lifecycle_mutex_);
        if (!processor_thread_.joinable()) {
            processor_thread_ = std::move(stopped);
            return;
        }
    }
    stopped.join();  // a start on another thread put a new one in its place meanwhile
}

void QueueProcessor::wait_for_start_to_end(ExclusiveLock<Mutex>& lifecycle) {
    // The thread of a start in progress may be joining one of the processor's own threads: such a thread, and the
    // starting thread itself (from a monitor's destructor, say), goes on without waiting.
    while (starting_ && !on_own_thread()) start_ended_.wait(lifecycle);
}

bool QueueProcessor::on_own_thread() const {
    return processing_for == this || (tracker_ && tracker_->on_check_thread()) ||
           processor_thread_.get_id() == std::this_thread::get_id();
}

void QueueProcessor::join_stopped() {
    std::thread finished;
    {
        ExclusiveLock<Mutex> lifecycle(lifecycle_mutex_);
        finished = take_processor_unless_current();
    }
    if (finished.joinable()) finished.join();
}

std::thread QueueProcessor::take_processor_unless_current() {
    // The queue-processing thread cannot join itself: stopped from one of its own callbacks, it ends after its
    // current step and is joined by the next start or by the destructor.
    if (processor_thread_.get_id() == std::this_thread::get_id()) return {};
    return std::move(processor_thread_);
}

bool QueueProcessor::on_processor_thread() const {
    ExclusiveLock<Mutex> lifecycle(lifecycle_mutex_);
    return processor_thread_.get_id() == std::this_thread::get_id();
}

bool QueueProcessor::serving() const noexcept {
    return running_.load() && processor_run_.load() == processing_run;
}

// ---- The loop --------------------------------------------------------------------------------------

void QueueProcessor::loop() {
    KeptSnapshot kept;  // this thread's own: a thread of an older run may still be in its last pass
    while (serving()) {
        dropping_exceptions({"SchedulingPolicy.prioritize"}, [&] { pass(kept); });  // a throwing policy ends the pass
        if (expire_timed_out_) expire();
        wait_for_next_pass();
    }
}

void QueueProcessor::pass(KeptSnapshot& kept) {
    changed_since_pass_.store(false);
    // Until the policy has ordered them all, the pending requests count as untried, and stay so after a pass whose
    // policy left some out or threw: a release or a deregistration meanwhile may let one go that no attempt sees, so
    // it wakes the thread, or keeps the wait after this pass from beginning.
    const std::uint64_t ordering = processing_run << 1;
    queue_untried_.store(ordering);
    const auto pending = queue_.get_all_pending();
    host_.forget_queued_except(pending);
    if (pending.empty()) {
        note_all_ordered(ordering);
        return;
    }
    host_.refresh_snapshot(kept);
    const auto policy = host_.policy();
    const auto order = policy->prioritize(pending, kept.snapshot());
    // The policy only chooses the order: each element names a queued request by its id, which is tried once and
    // granted as it was queued, whatever else the policy's copy says.
    std::unordered_map<RequestId, const ResourceRequest*> queued;
    queued.reserve(pending.size());
    for (const ResourceRequest& request : pending) queued.emplace(request.id, &request);
    std::vector<const ResourceRequest*> tried;
    tried.reserve(order.size());
    for (const ResourceRequest& chosen : order) {
        const auto found = queued.find(chosen.id);
        if (found == queued.end()) continue;
        tried.push_back(found->second);
        queued.erase(found);
    }
    if (queued.empty()) note_all_ordered(ordering);
    // Requests that stay by their kept verdicts are passed over a run at a time; the run is short, so that other
    // threads get the lock in between as they would between two requests.
    constexpr std::size_t kLongestRun = 64;
    const std::span<const ResourceRequest* const> all(tried);
    for (std::size_t next = 0; next < all.size();) {
        next += host_.queued_held_by_verdicts(all.subspan(next, std::min(kLongestRun, all.size() - next)));
        if (next < all.size()) grant(*all[next++]);
    }
}

void QueueProcessor::note_all_ordered(std::uint64_t ordering) noexcept {
    queue_untried_.compare_exchange_strong(ordering, 0);
}

void QueueProcessor::grant(const ResourceRequest& request) {
    const QueueHost::QueuedOutcome outcome = host_.grant_queued(request);
    if (outcome == QueueHost::QueuedOutcome::Vanished) {
        dropping_exceptions({"request callback of request", request.id}, [&] { queue_.cancel(request.id); });
        return;
    }
    if (outcome != QueueHost::QueuedOutcome::Granted) return;
    // A throwing callback does not undo the grant.
    const DroppedFrom callback{"request callback of request", request.id};
    if (request.callback) dropping_exceptions(callback, [&] { request.callback(request.id, RequestStatus::Granted); });
    dropping_exceptions({"Monitor.on_event"}, [&] {
        host_.emit_event(EventType::RequestGranted, "Queue request granted", request.agent_id, request.resource_type,
                         request.id, request.quantity);
    });
}

void QueueProcessor::expire() {
    std::vector<RequestId> expired;
    // After a throwing callback the requests taken off stay off, and none of them is reported.
    dropping_exceptions({"request callback of a timed-out request"}, [&] { expired = queue_.expire_timed_out(); });
    for (const RequestId id : expired) {
        dropping_exceptions({"Monitor.on_event"}, [&] {
            host_.emit_event(EventType::RequestTimedOut, "Queue request timed out", std::nullopt, std::nullopt, id,
                             std::nullopt);
        });
    }
}

void QueueProcessor::wait_for_next_pass() {
    // A stop, a new run or a change marks itself before its wake-up takes this lock: seen here, or made once the
    // wait has begun, when its wake-up reaches the wait.
    ExclusiveLock<NoticingMutex> lock(wait_mutex_);
    if (!serving() || changed_since_pass_.load()) return;
    pause_for_test(*this, TestPause::BeforeWait);
    cv_.wait_until(lock, saturating::add(Clock::now(), poll_interval_));
}

void QueueProcessor::wake() noexcept {
    {
        // Taken only to let a check in progress reach its wait; released before the notify, so that the woken thread
        // does not block on it.
        const ExclusiveLock<NoticingMutex> lock(wait_mutex_);
    }
    cv_.notify_all();
    pause_for_test(*this, TestPause::AfterWake);
}

}  // namespace pallacorde
