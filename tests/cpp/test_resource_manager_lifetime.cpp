// Resource manager: which threads are its own, and destruction refused on them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <thread>

#include "resource_manager_fixture.hpp"

namespace pallacorde {
namespace {

using namespace std::chrono_literals;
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
    Config config = testing::fast_config();
    config.progress.enabled = true;
    config.progress.check_interval = 1ms;
    config.progress.default_stall_threshold = 1ms;
    return config;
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
