// The queue processor alone, with a stand-in for its manager: what a pass does with each outcome, the expiry, the
// lifecycle of its thread, and the floor under its wait.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../../src/queue_processor.hpp"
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
    std::size_t kept_waiting(std::span<const ResourceRequest* const>) const override { return 0; }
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
    std::shared_ptr<Monitor> current_monitor() const override { return nullptr; }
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

private:
    RequestQueue& queue_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<RequestId, QueuedOutcome> outcomes_;
    std::vector<std::string> log_;
};

class QueueProcessorTest : public ::testing::Test {
protected:
    explicit QueueProcessorTest(Duration poll = 1ms, bool expire = true)
        : processor(manager, queue, registry, nullptr, poll, expire) {}

    RequestId enqueue(std::optional<Duration> timeout = std::nullopt) {
        ResourceRequest request;
        request.agent_id = 1;
        request.resource_type = 1;
        request.quantity = 1;
        request.timeout = timeout;
        request.callback = [this](RequestId id, RequestStatus status) {
            manager.note("callback " + std::to_string(id) + " " + std::to_string(static_cast<int>(status)));
        };
        return queue.enqueue(std::move(request));
    }

    RequestQueue queue{16};
    StandInManager manager{queue};
    NoticingSharedMutex registry;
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
