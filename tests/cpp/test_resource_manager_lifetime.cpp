// Resource manager: which threads are its own, and destruction refused on them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "resource_manager_fixture.hpp"

namespace pallacorde {
namespace {

using namespace std::chrono_literals;
using testing::finishes_within;
using testing::kBound;
using testing::ManagerTest;

// What on_own_thread answers on the thread that delivers the first event of `type`.
class OwnThreadTest : public ManagerTest {
protected:
    explicit OwnThreadTest(Config config = testing::fast_config()) : ManagerTest(std::move(config)) {}

    std::future<bool> answer_on_first(EventType type) {
        auto answer = std::make_shared<std::promise<bool>>();
        auto future = answer->get_future();
        auto given = std::make_shared<std::atomic<bool>>(false);
        monitor->set_hook([this, type, answer, given](const MonitorEvent& event) {
            if (event.type == type && !given->exchange(true)) answer->set_value(manager->on_own_thread());
        });
        return future;
    }

    static bool answered_true(std::future<bool>& answer) {
        return answer.wait_for(kBound) == std::future_status::ready && answer.get();
    }
};

TEST_F(OwnThreadTest, TheCallersThreadIsNotOneOfTheManagers) {
    manager->start();
    EXPECT_FALSE(manager->on_own_thread());
}

TEST_F(OwnThreadTest, TheQueueProcessingThreadIsOneOfTheManagers) {
    manager->register_resource(Resource(1, "r", ResourceCategory::Custom, 1));
    const AgentId agent = add_agent();
    auto answer = answer_on_first(EventType::RequestGranted);
    manager->request_resources_callback(agent, 1, 1, [](RequestId, RequestStatus) {});
    manager->start();
    EXPECT_TRUE(answered_true(answer));
}

TEST_F(OwnThreadTest, AnAsynchronousRequestsThreadIsOneOfTheManagers) {
    manager->register_resource(Resource(1, "r", ResourceCategory::Custom, 1));
    const AgentId agent = add_agent();
    auto answer = answer_on_first(EventType::RequestSubmitted);
    EXPECT_EQ(manager->request_resources_async(agent, 1, 1).get(), RequestStatus::Granted);
    EXPECT_TRUE(answered_true(answer));
}

Config stall_checking() {
    return testing::progress_tracking(1ms, 1ms);
}

class StallCheckThreadTest : public OwnThreadTest {
protected:
    StallCheckThreadTest() : OwnThreadTest(stall_checking()) {}
};

TEST_F(StallCheckThreadTest, TheStallCheckThreadIsOneOfTheManagers) {
    const AgentId agent = add_agent();
    auto answer = answer_on_first(EventType::AgentStalled);
    manager->start();
    manager->report_progress(agent, "steps", 1.0);
    EXPECT_TRUE(answered_true(answer));
}

// Ending the waits: agent `holder` holds the only unit of type 1 and agent `waiter` asks for it with a deadline far
// beyond the test's bound, in each form that waits.
class EndWaitsTest : public ManagerTest {
protected:
    void SetUp() override {
        add_resource(1, 1);
        holder = add_agent();
        waiter = add_agent();
        ASSERT_EQ(manager->request_resources(holder, 1, 1), RequestStatus::Granted);
    }

    // Far past the test's bound, yet a failing test still ends.
    static constexpr Duration far = 3 * kBound;
    using Form = std::function<RequestStatus(ResourceManager&, AgentId)>;
    static std::vector<Form> waiting_forms() {
        return {
            [](ResourceManager& m, AgentId a) { return m.request_resources(a, 1, 1, far); },
            [](ResourceManager& m, AgentId a) { return m.request_resources_adaptive(a, 1, 1, far); },
            [](ResourceManager& m, AgentId a) {
                return m.request_resources_batch(a, {{1, 1}}, far);
            },
            [](ResourceManager& m, AgentId a) { return m.request_resources_async(a, 1, 1, far).get(); },
        };
    }

    AgentId holder = 0;
    AgentId waiter = 0;
};

TEST_F(EndWaitsTest, ARequestWaitingForUnitsLeavesAtOnceAsAtItsDeadline) {
    manager->start();
    for (const Form& form : waiting_forms()) {
        monitor->clear();
        std::future<RequestStatus> outcome =
            std::async(std::launch::async, [this, &form] { return form(*manager, waiter); });
        // Whether it is already waiting or not yet, it leaves the same way.
        ASSERT_TRUE(finishes_within(kBound, [this] { manager->end_waits(); }));
        ASSERT_EQ(outcome.wait_for(kBound), std::future_status::ready);
        EXPECT_EQ(outcome.get(), RequestStatus::TimedOut);
        EXPECT_EQ(monitor->count(EventType::RequestTimedOut), 1U);
        EXPECT_EQ(held(waiter, 1), 0);
    }
}

TEST_F(EndWaitsTest, ARequestWaitingForASaferStateLeavesAtOnceAsAtItsDeadline) {
    // Two agents that may each come to hold both units of type 2: with one held, a grant to the other is unsafe.
    add_resource(2, 2);
    const AgentId first = add_agent({{2, 2}});
    const AgentId second = add_agent({{2, 2}});
    ASSERT_EQ(manager->request_resources(first, 2, 1), RequestStatus::Granted);
    manager->start();
    std::future<RequestStatus> outcome =
        std::async(std::launch::async, [this, second] { return manager->request_resources(second, 2, 1, far); });
    ASSERT_TRUE(monitor->wait_for(EventType::UnsafeStateDetected));
    manager->end_waits();
    ASSERT_EQ(outcome.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(outcome.get(), RequestStatus::TimedOut);
    EXPECT_EQ(held(second, 2), 0);
}

TEST_F(EndWaitsTest, AfterwardsRequestsAreGrantedOrEndWithoutWaitingAndQueuedOnesAreStillServed) {
    manager->start();
    manager->end_waits();
    for (const Form& form : waiting_forms()) {
        ASSERT_TRUE(finishes_within(kBound, [&] { EXPECT_EQ(form(*manager, waiter), RequestStatus::TimedOut); }));
    }
    testing::CallbackLog told;
    const RequestId queued = manager->request_resources_callback(waiter, 1, 1, told.callback());
    manager->release_resources(holder, 1, 1);
    ASSERT_TRUE(told.wait_for_calls(1));
    EXPECT_EQ(told.calls(), (std::vector<std::pair<RequestId, RequestStatus>>{{queued, RequestStatus::Granted}}));
    manager->release_resources(waiter, 1, 1);
    EXPECT_EQ(manager->request_resources(holder, 1, 1, far), RequestStatus::Granted);
}

TEST(ResourceManagerDestruction, OnItsOwnThreadItIsRefusedLoudly) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            auto manager = std::make_unique<ResourceManager>(testing::fast_config());
            manager->register_resource(Resource(1, "r", ResourceCategory::Custom, 1));
            const AgentId agent = manager->register_agent(Agent(0, "a", PRIORITY_NORMAL));
            std::promise<void> never;
            manager->request_resources_callback(agent, 1, 1, [&manager](RequestId, RequestStatus) { manager.reset(); });
            manager->start();
            never.get_future().wait_for(kBound);
        },
        "destroyed on one of its own threads");
}

// The threads of this process, as the system lists them.
std::ptrdiff_t thread_count() {
    const std::filesystem::directory_iterator tasks("/proc/self/task");
    return std::distance(begin(tasks), end(tasks));
}

// True once the process is back to `expected` threads; false when that has not happened within the bound (a thread
// that was joined may stay listed for a moment).
bool back_to(std::ptrdiff_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (thread_count() != expected) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

// A start and a stop on two threads at once, with progress tracking on: when the manager ends up stopped, none of
// its threads runs, the stall-check thread included.
TEST(ResourceManagerLifecycle, AStartRacingAStopLeavesNothingRunningWhenItEndsStopped) {
    {
        // A first run, so that helper threads of the runtime (a sanitizer's, say) exist before the count is taken.
        ResourceManager warm_up(stall_checking());
        warm_up.start();
        warm_up.stop();
    }
    const std::ptrdiff_t baseline = thread_count();
    for (int round = 0; round < 1500; ++round) {
        ResourceManager manager(stall_checking());
        std::atomic<int> ready{0};
        const auto together = [&ready] {
            ++ready;
            while (ready.load() < 2) {
            }
        };
        std::thread starter([&] {
            together();
            manager.start();
        });
        std::thread stopper([&] {
            together();
            manager.stop();
        });
        starter.join();
        stopper.join();
        if (manager.is_running()) continue;
        ASSERT_TRUE(back_to(baseline)) << "round " << round << ": " << thread_count() - baseline << " thread(s) left";
    }
}

}  // namespace
}  // namespace pallacorde
