// The queue processor alone, with a stand-in for its manager: what a pass does with each outcome, the expiry, the
// lifecycle of its thread, the wake-ups that end its wait, and the floor under that wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "../../src/manager/queue_processor.hpp"
#include "finishes_within.hpp"
#include "floor_spaced_passes.hpp"

namespace pallacorde {
namespace {

using namespace std::chrono_literals;
using testing::kGenerousDeadline;

// Answers each queued request with the outcome set for its id (Stays by default) and records what it is asked.
class StandInManager : public QueueHost {
public:
    explicit StandInManager(RequestQueue& queue) : queue_(queue) {}

    void refresh_snapshot(KeptSnapshot&) const override { ++passes; }
    std::size_t queued_held_by_verdicts(std::span<const ResourceRequest* const>) const override { return 0; }
    std::shared_ptr<SchedulingPolicy> policy() const override { return std::make_shared<FifoPolicy>(); }
    void forget_queued_except(const std::vector<ResourceRequest>&) override {}
    QueuedOutcome grant_queued(const ResourceRequest& request) override {
        std::lock_guard lock(mutex_);
        const auto found = outcomes_.find(request.id);
        const QueuedOutcome outcome = found == outcomes_.end() ? QueuedOutcome::Stays : found->second;
        if (outcome == QueuedOutcome::Granted) queue_.remove(request.id);
        return outcome;
    }
    void emit_event(EventType type, std::string_view, std::optional<AgentId>, std::optional<ResourceTypeId>,
                    std::optional<RequestId> request_id, std::optional<Units>) override {
        note(std::string(event_type_name(type)) + " " + std::to_string(request_id.value_or(0)));
    }
    void wake_waiters() override { ++waiter_wakes; }
    std::shared_ptr<Monitor> current_monitor() const override {
        if (on_start) on_start();
        return nullptr;
    }
    StallCallback stall_callback() override { return {}; }

    void set_outcome(RequestId id, QueuedOutcome outcome) {
        std::lock_guard lock(mutex_);
        outcomes_[id] = outcome;
    }
    void note(std::string line) {
        std::lock_guard lock(mutex_);
        log_.push_back(std::move(line));
        cv_.notify_all();
    }
    // True once the log holds `n` lines, false when that has not happened within the bound.
    bool wait_for_lines(std::size_t n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kGenerousDeadline, [&] { return log_.size() >= n; });
    }
    std::vector<std::string> log() {
        std::lock_guard lock(mutex_);
        return log_;
    }

    mutable std::atomic<int> passes{0};
    std::atomic<int> waiter_wakes{0};
    // Run by a start of the processor with a tracker, between its setting the processor running and its starting
    // the queue-processing thread.
    std::function<void()> on_start;

private:
    RequestQueue& queue_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<RequestId, QueuedOutcome> outcomes_;
    std::vector<std::string> log_;
};

class QueueProcessorTest : public ::testing::Test {
protected:
    explicit QueueProcessorTest(Duration poll = 1ms, bool expire = true, bool with_tracker = false)
        : processor(manager, queue, with_tracker ? &tracker : nullptr, poll, expire) {}

    RequestId enqueue(std::optional<Duration> timeout = std::nullopt) {
        auto noted = [this](RequestId id, RequestStatus status) {
            manager.note("callback " + std::to_string(id) + " " + std::to_string(static_cast<int>(status)));
        };
        return enqueue_with(std::move(noted), timeout);
    }
    RequestId enqueue_with(RequestCallback callback, std::optional<Duration> timeout = std::nullopt) {
        ResourceRequest request;
        request.agent_id = 1;
        request.resource_type = 1;
        request.quantity = 1;
        request.timeout = timeout;
        request.callback = std::move(callback);
        return queue.enqueue(std::move(request));
    }

    RequestQueue queue{16};
    StandInManager manager{queue};
    ProgressTracker tracker{ProgressConfig{}};
    QueueProcessor processor;
};

TEST_F(QueueProcessorTest, APassGrantsCancelsOrLeavesEachRequestAsTheManagerAnswers) {
    const RequestId granted = enqueue();
    const RequestId vanished = enqueue();
    const RequestId stays = enqueue();
    manager.set_outcome(granted, QueueHost::QueuedOutcome::Granted);
    manager.set_outcome(vanished, QueueHost::QueuedOutcome::Vanished);
    processor.start();
    ASSERT_TRUE(manager.wait_for_lines(3));
    processor.stop();
    const std::vector<std::string> expected = {
        "callback 1 " + std::to_string(static_cast<int>(RequestStatus::Granted)), "RequestGranted 1",
        "callback 2 " + std::to_string(static_cast<int>(RequestStatus::Cancelled))};
    EXPECT_EQ(manager.log(), expected);
    EXPECT_EQ(queue.size(), 1u);
    EXPECT_TRUE(queue.get_all_pending().front().id == stays);
}

TEST_F(QueueProcessorTest, ARequestWhoseTimeoutPassedExpiresAfterThePass) {
    enqueue(1ms);
    processor.start();
    ASSERT_TRUE(manager.wait_for_lines(2));
    processor.stop();
    const std::vector<std::string> expected = {
        "callback 1 " + std::to_string(static_cast<int>(RequestStatus::TimedOut)), "RequestTimedOut 1"};
    EXPECT_EQ(manager.log(), expected);
}

TEST_F(QueueProcessorTest, StartAndStopAreIdempotentAndAStoppedProcessorStartsAgain) {
    processor.stop();
    EXPECT_EQ(manager.waiter_wakes.load(), 0);
    for (int run = 0; run < 2; ++run) {
        processor.start();
        processor.start();
        EXPECT_TRUE(processor.is_running());
        processor.stop();
        processor.stop();
        EXPECT_FALSE(processor.is_running());
    }
    EXPECT_EQ(manager.waiter_wakes.load(), 2);  // each stop that ended a run woke the waiting requests
    EXPECT_FALSE(processor.on_processor_thread());
}

// Holds the queue-processing thread between its check of what ends its wait and the wait itself (the processor's
// test pause) until the thread that is to end that wait has made its wake-up, or is blocked on the way to making
// it. A wake-up that can fall between the check and the wait is then lost, and with a one-hour poll the held thread
// stays in its wait. One at a time: it sets the processor's hook for its lifetime.
class WaitWindow final : public BlockingNotice {
public:
    WaitWindow() {
        open.store(this);
        QueueProcessor::test_pause.store(&pause);
    }
    ~WaitWindow() {
        QueueProcessor::test_pause.store(nullptr);
        open.store(nullptr);
    }
    WaitWindow(const WaitWindow&) = delete;
    WaitWindow& operator=(const WaitWindow&) = delete;

    // The next wait the processor is about to begin is held.
    void hold_next_wait() {
        std::lock_guard lock(mutex_);
        armed_ = true;
        held_ = false;
        released_ = false;
    }
    // True once a thread is held, false when none was within the bound.
    bool wait_until_held() {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kGenerousDeadline, [&] { return held_; });
    }
    // True once the processor's threads have come to `n` waits, held or not, false when not within the bound.
    bool wait_until_waits_begun(int n) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, kGenerousDeadline, [&] { return waits_begun_ >= n; });
    }

    // Runs `work`, which is to end the held thread's wait, on a thread whose blocking releases the held thread.
    // Fails when the work did not return within the bound; the lost wait is then ended by hand, so that the work's
    // thread (joined here, unlike finishes_within's) and the processor can still be used.
    template <typename Work>
    ::testing::AssertionResult ends_the_wait(QueueProcessor& processor, Work work) {
        std::promise<void> done;
        std::future<void> finished = done.get_future();
        std::thread worker([&] {
            const BlockingNoticeScope scope(*this);
            try {
                work();
                done.set_value();
            } catch (...) {
                done.set_exception(std::current_exception());
            }
        });
        const bool in_time = finished.wait_for(kGenerousDeadline) == std::future_status::ready;
        if (!in_time) {
            QueueProcessor::test_pause.store(nullptr);
            processor.wake();
        }
        worker.join();
        if (!in_time) return ::testing::AssertionFailure() << "the held wait did not end within the bound";
        finished.get();
        return ::testing::AssertionSuccess();
    }

    // The working thread is about to block: it has made its wake-up or is on its way to making it.
    void before_blocking() noexcept override { release(); }

private:
    static void pause(const QueueProcessor&, QueueProcessor::TestPause where) {
        WaitWindow* const window = open.load();
        if (window == nullptr) return;
        if (where == QueueProcessor::TestPause::AfterWake) {
            window->release();
        } else {
            window->hold();
        }
    }
    void hold() {
        std::unique_lock lock(mutex_);
        ++waits_begun_;
        cv_.notify_all();
        if (!std::exchange(armed_, false)) return;
        held_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, kGenerousDeadline, [&] { return released_; });
    }
    void release() noexcept {
        std::lock_guard lock(mutex_);
        released_ = true;
        cv_.notify_all();
    }

    static inline std::atomic<WaitWindow*> open{nullptr};
    std::mutex mutex_;
    std::condition_variable cv_;
    bool armed_ = false;
    bool held_ = false;
    bool released_ = false;
    int waits_begun_ = 0;
};

// A one-hour poll, so that a wait that no wake-up ends outlasts the tests' bounds; with the stall-check thread, so
// that a start has a step between setting the processor running and starting its thread.
class LongPollTest : public QueueProcessorTest {
protected:
    LongPollTest() : QueueProcessorTest(1h, true, true) {}

    WaitWindow window;
};

// What ends the wait, made while the thread is held between its check and its wait: a stop, and a change noted as a
// release or a deregistration notes it (marked, then woken). After the change the thread makes a pass and begins
// its next wait.
struct WaitEnding {
    const char* name;
    void (*end)(QueueProcessor& processor);
    bool keeps_serving;
};

class WaitEndingTest : public LongPollTest, public ::testing::WithParamInterface<WaitEnding> {};

TEST_P(WaitEndingTest, EndsAWaitBetweenTheThreadsCheckAndTheWait) {
    window.hold_next_wait();
    processor.start();
    ASSERT_TRUE(window.wait_until_held());
    EXPECT_TRUE(window.ends_the_wait(processor, [&] { GetParam().end(processor); }));
    if (GetParam().keeps_serving) {
        EXPECT_TRUE(window.wait_until_waits_begun(2));
        EXPECT_TRUE(testing::finishes_within(kGenerousDeadline, [&] { processor.stop(); }));
    }
    EXPECT_FALSE(processor.is_running());
}

void stop_it(QueueProcessor& processor) {
    processor.stop();
}
void note_a_change(QueueProcessor& processor) {
    processor.note_change();
    processor.wake();
}

INSTANTIATE_TEST_SUITE_P(StopAndChange, WaitEndingTest,
                         ::testing::Values(WaitEnding{"Stop", &stop_it, false},
                                           WaitEnding{"NotedChange", &note_a_change, true}),
                         [](const ::testing::TestParamInfo<WaitEnding>& ending) { return std::string(ending.param.name); });

// The thread stops itself from a request's callback and reaches its wait once a restart on another thread has set
// the processor running: it finds itself still serving. The restart then starts a new thread and wakes the old one,
// which must leave for the restart's join of it to return.
TEST_F(LongPollTest, ARestartBetweenTheOldThreadsCheckAndItsWaitEndsThatWait) {
    std::promise<void> first_start_ended;
    std::promise<void> stopped_itself;
    std::promise<void> restart_began;
    const std::shared_future<void> started = first_start_ended.get_future().share();
    const std::shared_future<void> began = restart_began.get_future().share();
    const RequestId stopping = enqueue_with([&](RequestId, RequestStatus) {
        started.wait_for(kGenerousDeadline);  // a stop during the start would be finished by the start itself
        processor.stop();                     // on the processor's own thread: returns without joining it
        stopped_itself.set_value();
        began.wait_for(kGenerousDeadline);
        window.hold_next_wait();
    });
    manager.set_outcome(stopping, QueueHost::QueuedOutcome::Granted);
    processor.start();
    first_start_ended.set_value();
    ASSERT_EQ(stopped_itself.get_future().wait_for(kGenerousDeadline), std::future_status::ready);
    bool held = false;
    manager.on_start = [&] {
        restart_began.set_value();
        held = window.wait_until_held();
    };
    EXPECT_TRUE(window.ends_the_wait(processor, [&] { processor.start(); }));
    EXPECT_TRUE(held);
    EXPECT_TRUE(processor.is_running());
    EXPECT_TRUE(testing::finishes_within(kGenerousDeadline, [&] { processor.stop(); }));
}

TEST(PollInterval, NoWaitIsShorterThanTheFloor) {
    EXPECT_EQ(effective_poll_interval(Duration(0)), kShortestPollWait);
    EXPECT_EQ(effective_poll_interval(-1s), kShortestPollWait);
    EXPECT_EQ(effective_poll_interval(Duration(1)), kShortestPollWait);
    EXPECT_EQ(effective_poll_interval(10ms), 10ms);
    EXPECT_GT(kShortestPollWait, Duration(0));
}

// A poll interval of zero or less waits the floor between passes instead of looping: over a window, the passes
// stay within what the floor allows (a busy loop makes thousands).
class NonPositivePollTest : public QueueProcessorTest, public ::testing::WithParamInterface<Duration> {
protected:
    NonPositivePollTest() : QueueProcessorTest(GetParam()) {}
};

TEST_P(NonPositivePollTest, PassesAreSpacedByTheFloor) {
    enqueue();  // stays queued, so that every pass takes a snapshot
    const auto began = std::chrono::steady_clock::now();
    processor.start();
    std::this_thread::sleep_for(50ms);
    const int passes = manager.passes.load();
    const auto elapsed = std::chrono::steady_clock::now() - began;
    processor.stop();
    EXPECT_LE(passes, testing::most_passes_spaced_by_the_floor(elapsed)) << "passes in " << elapsed.count() << " ns";
}

INSTANTIATE_TEST_SUITE_P(ZeroAndNegative, NonPositivePollTest, ::testing::Values(Duration(0), Duration(-1s)));

}  // namespace
}  // namespace pallacorde
