// The locks that give their thread notice before they block: notice exactly when a lock operation cannot finish at
// once and before every condition wait, never on the try operations, only to the blocking thread's own notice.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "../../src/library_locks.hpp"
#include "finishes_within.hpp"
#include "pallacorde/blocking_notice.hpp"
#include "pallacorde/resource_manager.hpp"

namespace pallacorde {
namespace {

using testing::finishes_within;
using testing::kGenerousDeadline;

// Counts the notices of the thread that set it and runs an action at each.
class CountingNotice final : public BlockingNotice {
public:
    explicit CountingNotice(std::function<void()> action = {}) : action_(std::move(action)) {}
    void before_blocking() noexcept override {
        ++count;
        if (action_) action_();
    }
    int count = 0;

private:
    std::function<void()> action_;
};

enum class Mode { None, Shared, Exclusive };

// Holds `mutex` in `mode` on a thread of its own until let go (at the latest when destroyed).
class Holder {
public:
    Holder(NoticingSharedMutex& mutex, Mode mode) {
        std::promise<void> holding;
        auto held = holding.get_future();
        thread_ = std::thread([&mutex, mode, holding = std::move(holding), go = let_go_.get_future()]() mutable {
            if (mode == Mode::Exclusive) mutex.lock();
            if (mode == Mode::Shared) mutex.lock_shared();
            holding.set_value();
            go.wait();
            if (mode == Mode::Exclusive) mutex.unlock();
            if (mode == Mode::Shared) mutex.unlock_shared();
        });
        held.wait();
    }
    ~Holder() {
        let_go();
        thread_.join();
    }
    void let_go() {
        std::call_once(once_, [this] { let_go_.set_value(); });
    }

private:
    std::promise<void> let_go_;
    std::once_flag once_;
    std::thread thread_;
};

struct LockCase {
    Mode held;
    Mode wanted;
    int notices;
};

class NoticingSharedMutexTest : public ::testing::TestWithParam<LockCase> {};

TEST_P(NoticingSharedMutexTest, NoticeExactlyWhenTheLockCannotBeTakenAtOnce) {
    const LockCase c = GetParam();
    NoticingSharedMutex mutex;
    Holder holder(mutex, c.held);
    // The notice lets the holder go: a lock that blocked without notice would never return.
    ASSERT_TRUE(finishes_within(kGenerousDeadline, [&] {
        CountingNotice notice([&] { holder.let_go(); });
        BlockingNoticeScope scope(notice);
        if (c.wanted == Mode::Exclusive) {
            std::unique_lock lock(mutex);
        } else {
            std::shared_lock lock(mutex);
        }
        EXPECT_EQ(notice.count, c.notices);
    }));
}

INSTANTIATE_TEST_SUITE_P(
    HeldAndWanted, NoticingSharedMutexTest,
    ::testing::Values(LockCase{Mode::None, Mode::Exclusive, 0}, LockCase{Mode::None, Mode::Shared, 0},
                      LockCase{Mode::Shared, Mode::Shared, 0}, LockCase{Mode::Shared, Mode::Exclusive, 1},
                      LockCase{Mode::Exclusive, Mode::Shared, 1}, LockCase{Mode::Exclusive, Mode::Exclusive, 1}));

TEST(NoticingMutex, NoticeOnlyWhenHeldByAnotherThread) {
    NoticingMutex mutex;
    std::promise<void> let_go;
    std::promise<void> holding;
    std::thread holder([&] {
        std::lock_guard lock(mutex);
        holding.set_value();
        let_go.get_future().wait();
    });
    holding.get_future().wait();
    ASSERT_TRUE(finishes_within(kGenerousDeadline, [&] {
        CountingNotice notice([&] {
            if (notice.count == 1) let_go.set_value();
        });
        BlockingNoticeScope scope(notice);
        { std::lock_guard lock(mutex); }
        EXPECT_EQ(notice.count, 1);
        { std::lock_guard lock(mutex); }
        EXPECT_EQ(notice.count, 1);
    }));
    holder.join();
}

TEST(NoticingSharedMutex, TryOperationsNeverGiveNotice) {
    NoticingSharedMutex mutex;
    CountingNotice notice;
    BlockingNoticeScope scope(notice);
    {
        Holder holder(mutex, Mode::Exclusive);
        EXPECT_FALSE(mutex.try_lock());
        EXPECT_FALSE(mutex.try_lock_shared());
    }
    ASSERT_TRUE(mutex.try_lock());
    mutex.unlock();
    ASSERT_TRUE(mutex.try_lock_shared());
    mutex.unlock_shared();
    EXPECT_EQ(notice.count, 0);
}

TEST(BlockingNoticeScope, NestedScopesAndOtherThreads) {
    NoticingSharedMutex mutex;
    CountingNotice outer;
    CountingNotice inner;
    NoticingConditionVariable cv;
    std::unique_lock lock(mutex);
    BlockingNoticeScope outer_scope(outer);
    {
        BlockingNoticeScope inner_scope(inner);
        cv.wait_until(lock, Clock::now());
    }
    cv.wait_until(lock, Clock::now());
    EXPECT_EQ(inner.count, 1);
    EXPECT_EQ(outer.count, 1);
    // Another thread blocking on the lock this one holds tells this thread's notice nothing.
    std::thread other([&] { std::shared_lock shared(mutex); });
    lock.unlock();
    other.join();
    EXPECT_EQ(outer.count, 1);
}

TEST(NoticingConditionVariable, NoticeBeforeEveryWaitAndWokenByNotifyAll) {
    NoticingSharedMutex mutex;
    NoticingConditionVariable cv;
    bool told = false;
    int notices = -1;
    std::promise<void> waiting;
    std::thread waiter([&] {
        CountingNotice notice;
        BlockingNoticeScope scope(notice);
        std::unique_lock lock(mutex);
        waiting.set_value();
        const auto deadline = Clock::now() + kGenerousDeadline;
        int waits = 0;
        while (!told && Clock::now() < deadline) {
            cv.wait_until(lock, deadline);
            ++waits;
        }
        EXPECT_TRUE(told);
        // One notice per wait; relocking after a wait may add one when the notifier still holds the lock.
        EXPECT_GE(notice.count, waits);
        EXPECT_LE(notice.count, 2 * waits);
        notices = notice.count;
    });
    waiting.get_future().wait();
    {
        std::unique_lock lock(mutex);
        told = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_GE(notices, 1);
}

// The manager's lock and its waits: a call that finishes at once gives no notice; one that waits for units, or for
// the lock held by another thread, does.
class ManagerNotice : public ::testing::Test {
protected:
    void SetUp() override {
        manager.register_resource(Resource(1, "pool", ResourceCategory::Custom, 2));
        first = manager.register_agent(Agent(0, "a", PRIORITY_NORMAL));
        second = manager.register_agent(Agent(0, "b", PRIORITY_NORMAL));
    }
    ResourceManager manager;
    AgentId first = 0;
    AgentId second = 0;
};

TEST_F(ManagerNotice, RequestsAndReleasesThatFinishAtOnceGiveNone) {
    CountingNotice notice;
    BlockingNoticeScope scope(notice);
    EXPECT_EQ(manager.request_resources(first, 1, 2), RequestStatus::Granted);
    EXPECT_EQ(manager.request_resources(second, 1, 1, Duration(0)), RequestStatus::TimedOut);
    manager.release_resources(first, 1, 1);
    manager.release_all_resources(first, 1);
    manager.release_all_resources(second);
    EXPECT_EQ(notice.count, 0);
}

TEST_F(ManagerNotice, RequestWaitingForUnitsGivesNotice) {
    ASSERT_EQ(manager.request_resources(first, 1, 2), RequestStatus::Granted);
    // The units come back once the request has given notice that it waits for them: no clock decides whether it
    // waits (a short timeout can pass before the first attempt ends on a busy machine).
    std::promise<void> noticed;
    std::once_flag once;
    CountingNotice notice([&] { std::call_once(once, [&] { noticed.set_value(); }); });
    std::thread releaser([this, waiting = noticed.get_future()] {
        if (waiting.wait_for(kGenerousDeadline) == std::future_status::ready) manager.release_resources(first, 1, 2);
    });
    {
        BlockingNoticeScope scope(notice);
        EXPECT_EQ(manager.request_resources(second, 1, 1, kGenerousDeadline), RequestStatus::Granted);
    }
    releaser.join();
    EXPECT_GE(notice.count, 1);
}

// Parks the thread that delivers SafetyCheckPerformed, which the manager delivers holding its lock exclusively.
class ParkingMonitor final : public Monitor {
public:
    void on_event(const MonitorEvent& event) override {
        if (event.type != EventType::SafetyCheckPerformed) return;
        entered.set_value();
        proceed.wait_for(kGenerousDeadline);
    }
    void on_snapshot(const SystemSnapshot&) override {}
    std::promise<void> entered;
    std::shared_future<void> proceed;
};

TEST_F(ManagerNotice, CallWaitingForTheLockGivesNoticeBeforeBlocking) {
    auto monitor = std::make_shared<ParkingMonitor>();
    std::promise<void> go;
    monitor->proceed = go.get_future().share();
    auto entered = monitor->entered.get_future();
    manager.set_monitor(monitor);
    std::thread parked([&] { manager.request_resources(first, 1, 1); });
    entered.wait();
    // The notice lets the parked request go: a call that blocked without notice would never return.
    ASSERT_TRUE(finishes_within(kGenerousDeadline, [&] {
        CountingNotice notice([&] {
            if (notice.count == 1) go.set_value();
        });
        BlockingNoticeScope scope(notice);
        EXPECT_EQ(manager.agent_count(), 2u);
        EXPECT_EQ(notice.count, 1);
    }));
    parked.join();
    manager.set_monitor(nullptr);
}

// A notice that asks for waits in pieces and throws between them once it has seen `pieces` of them.
struct Interrupted {};

class InterruptingNotice final : public BlockingNotice {
public:
    explicit InterruptingNotice(int pieces) : pieces_(pieces) {}
    void before_blocking() noexcept override {}
    std::chrono::nanoseconds longest_sleep() const noexcept override { return std::chrono::milliseconds(1); }
    void between_sleeps() override {
        if (--pieces_ <= 0) throw Interrupted{};
    }

private:
    int pieces_;
};

// Whatever the poll interval, a waiting request sleeps in the notice's pieces; what the notice throws ends it with
// nothing granted and nothing left waiting.
TEST(PiecewiseWaits, ARequestEndsWithWhatTheNoticeThrowsAndHoldsNothing) {
    Config config;
    config.processor_poll_interval = std::chrono::hours(1);
    ResourceManager manager(config);
    manager.register_resource(Resource(1, "pool", ResourceCategory::Custom, 1));
    const AgentId holder = manager.register_agent(Agent(0, "holder", PRIORITY_NORMAL));
    const AgentId waiter = manager.register_agent(Agent(0, "waiter", PRIORITY_NORMAL));
    const AgentId other = manager.register_agent(Agent(0, "other", PRIORITY_NORMAL));
    ASSERT_EQ(manager.request_resources(holder, 1, 1), RequestStatus::Granted);
    const std::function<void()> forms[] = {
        [&] { manager.request_resources(waiter, 1, 1, std::chrono::hours(1)); },
        [&] { manager.request_resources_adaptive(waiter, 1, 1, std::chrono::hours(1)); },
        [&] {
            manager.request_resources_batch(waiter, {{1, 1}}, std::chrono::hours(1));
        },
    };
    for (const auto& form : forms) {
        ASSERT_TRUE(finishes_within(kGenerousDeadline, [&] {
            InterruptingNotice notice(3);
            BlockingNoticeScope scope(notice);
            EXPECT_THROW(form(), Interrupted);
        }));
        EXPECT_TRUE(manager.get_agent(waiter)->current_allocation().empty());
    }
    manager.release_resources(holder, 1, 1);
    EXPECT_EQ(manager.request_resources(other, 1, 1, Duration(0)), RequestStatus::Granted);
}

// A stop's join of a queue-processing thread busy in a callback ends with what the notice throws; the stopped
// thread is joined later, here by the destructor once the callback has returned.
TEST(PiecewiseWaits, AStopEndsWithWhatTheNoticeThrowsAndItsThreadIsJoinedLater) {
    // Outlive the manager, whose destructor joins the thread that uses them.
    std::promise<void> entered, release;
    std::shared_future<void> released = release.get_future().share();
    ResourceManager manager;
    manager.register_resource(Resource(1, "pool", ResourceCategory::Custom, 1));
    const AgentId agent = manager.register_agent(Agent(0, "a", PRIORITY_NORMAL));
    manager.start();
    manager.request_resources_callback(agent, 1, 1, [&](RequestId, RequestStatus) {
        entered.set_value();
        released.wait_for(kGenerousDeadline);
    });
    ASSERT_EQ(entered.get_future().wait_for(kGenerousDeadline), std::future_status::ready);
    ASSERT_TRUE(finishes_within(kGenerousDeadline, [&] {
        InterruptingNotice notice(3);
        BlockingNoticeScope scope(notice);
        EXPECT_THROW(manager.stop(), Interrupted);
    }));
    EXPECT_FALSE(manager.is_running());
    release.set_value();
}

}  // namespace
}  // namespace pallacorde
