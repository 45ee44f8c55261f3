// The manager's monitor slot: its brief mutex under contention, and what a stretch of work keeps of the monitor.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <vector>

#include "../../src/manager/monitor_slot.hpp"
#include "finishes_within.hpp"
#include "recording_monitor.hpp"

namespace pallacorde {
namespace {

TEST(BriefMutex, KeepsOutEveryOtherThreadWhileHeld) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20000;
    BriefMutex mutex;
    long counted = 0;  // guarded by mutex; a lock that let two threads in would lose increments (and TSan says so)
    std::promise<void> go;
    const std::shared_future<void> started = go.get_future().share();
    std::vector<std::future<void>> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.push_back(std::async(std::launch::async, [&] {
            started.wait();
            for (int round = 0; round < kRounds; ++round) {
                ExclusiveLock<BriefMutex> lock(mutex);
                ++counted;
            }
        }));
    }
    go.set_value();
    const auto deadline = std::chrono::steady_clock::now() + testing::kWorkloadDeadline;
    for (auto& thread : threads) ASSERT_EQ(thread.wait_until(deadline), std::future_status::ready);
    ExclusiveLock<BriefMutex> lock(mutex);
    EXPECT_EQ(counted, long{kThreads} * kRounds);
}

// A monitor that counts down `alive` when its last owner lets it go.
std::shared_ptr<Monitor> counted_monitor(std::shared_ptr<int> alive) {
    ++*alive;
    return std::make_shared<testing::ReleaseProbe>([alive] { --*alive; });
}

TEST(MonitorSlotInUse, KeepsTheMonitorOfItsLastEventUntilTheSlotMovesOnOrItLetsGo) {
    MonitorSlot slot;
    MonitorSlot::InUse in_use;
    EXPECT_EQ(in_use.current(slot), nullptr);
    const auto alive = std::make_shared<int>(0);

    slot.replace(counted_monitor(alive));
    Monitor* first = in_use.current(slot);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(in_use.current(slot), first);  // the same version: the same copy
    EXPECT_EQ(slot.replace(counted_monitor(alive)).get(), first);
    EXPECT_EQ(*alive, 2);  // the replaced one is still kept by the stretch that used it

    Monitor* second = in_use.current(slot);
    EXPECT_NE(second, first);
    EXPECT_EQ(*alive, 1);  // let go of once the stretch's next event took the new one
    slot.replace(nullptr);
    EXPECT_EQ(*alive, 1);
    EXPECT_EQ(in_use.current(slot), nullptr);
    EXPECT_EQ(*alive, 0);

    slot.replace(counted_monitor(alive));
    ASSERT_NE(in_use.current(slot), nullptr);
    slot.replace(nullptr);
    in_use.release();
    EXPECT_EQ(*alive, 0);
}

}  // namespace
}  // namespace pallacorde
