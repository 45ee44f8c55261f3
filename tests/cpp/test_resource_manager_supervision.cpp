// Resource manager: forwarding to the progress and delegation trackers, and the automatic release of a
// stalled agent's units.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "finishes_within.hpp"
#include "resource_manager_fixture.hpp"

namespace pallacorde {
namespace {

using namespace std::chrono_literals;
using testing::fast_config;
using testing::kBound;
using testing::ManagerTest;
using Strings = std::vector<std::string>;

// ManagerTest's default config has no trackers, so progress is ignored, no agent stalls and even b
// -> a after a -> b is accepted without a cycle. Nothing is stored, and no event is emitted, not
// even across start and stop; clear() first drops the registration events.
TEST_F(ManagerTest, WithoutTrackersSupervisionAnswersQuietly) {
    const AgentId a = add_agent();
    const AgentId b = add_agent();
    monitor->clear();
    manager->report_progress(a, "steps", 1.0);
    manager->set_agent_stall_threshold(a, 1ms);
    EXPECT_FALSE(manager->is_agent_stalled(a));
    EXPECT_TRUE(manager->get_stalled_agents().empty());
    const DelegationResult result = manager->report_delegation(a, b, "anything");
    EXPECT_TRUE(result.accepted);
    EXPECT_FALSE(result.cycle_detected);
    EXPECT_TRUE(result.cycle_path.empty());
    manager->report_delegation(b, a, "back");
    manager->complete_delegation(a, b);
    manager->cancel_delegation(a, b);
    EXPECT_TRUE(manager->get_all_delegations().empty());
    EXPECT_FALSE(manager->find_delegation_cycle());
    manager->start();
    manager->stop();
    EXPECT_TRUE(monitor->events().empty());
}

// Passes fixed 5ms and 100ms durations to the fixture helper; only auto_release differs between
// the two fixtures below.
Config progress_config(bool auto_release) {
    return testing::progress_tracking(5ms, 100ms, auto_release);
}

class AutoReleaseTest : public ManagerTest {
protected:
    AutoReleaseTest() : ManagerTest(progress_config(true)) {}
};

class NoAutoReleaseTest : public ManagerTest {
protected:
    NoAutoReleaseTest() : ManagerTest(progress_config(false)) {}
};

// The hook runs on the stall-check thread, stops the manager there, then sleeps inside the first
// release callback while the test destroys the manager.
TEST_F(AutoReleaseTest, DestructionAfterAStopFromTheStallCheckThreadWaitsForTheStallCallback) {
    add_resource(1, 4);
    const AgentId agent = add_agent();
    ASSERT_EQ(manager->request_resources(agent, 1, 4), RequestStatus::Granted);
    std::promise<void> releasing;
    std::atomic<bool> first_release{true};
    monitor->set_hook([&](const MonitorEvent& event) {
        if (event.type == EventType::AgentStalled) manager->stop();  // the stall-check thread cannot join itself
        if (event.type == EventType::ResourcesReleased && first_release.exchange(false)) {
            releasing.set_value();
            std::this_thread::sleep_for(200ms);  // widens the window in which the manager is destroyed
        }
    });
    manager->start();
    // Waits until the auto-release has begun, so the reset overlaps the sleeping callback.
    ASSERT_EQ(releasing.get_future().wait_for(kBound), std::future_status::ready);
    // Destruction must end within kBound, so it neither deadlocks nor returns before the callback
    // finishes.
    EXPECT_TRUE(testing::finishes_within(kBound, [&] { manager.reset(); }));
    // The stall callback ran to its end on a manager that was still whole.
    EXPECT_EQ(monitor->count(EventType::AgentResourcesAutoReleased), 1u);
}

TEST_F(AutoReleaseTest, ProgressReportsReachTheMonitorGivenAtStart) {
    const AgentId agent = add_agent();
    manager->report_progress(agent, "steps", 3.5);  // before start the tracker has no monitor
    EXPECT_EQ(monitor->count(EventType::AgentProgressReported), 0u);
    manager->start();
    manager->report_progress(agent, "steps", 3.5);
    auto later = std::make_shared<testing::RecordingMonitor>();
    manager->set_monitor(later);  // does not reach the running tracker
    manager->report_progress(agent, "steps", 4.0);
    // Only the two reports made after start reach the original monitor; the one made before start
    // is absent.
    EXPECT_EQ(monitor->described(EventType::AgentProgressReported),
              (Strings{"AgentProgressReported 'Agent 1 reported progress: steps = 3.500000' a=1",
                       "AgentProgressReported 'Agent 1 reported progress: steps = 4.000000' a=1"}));
    EXPECT_EQ(later->count(EventType::AgentProgressReported), 0u);

    // A restart hands the tracker the monitor set at that moment.
    manager->stop();
    // After the restart, the monitor set while running is the one the tracker reports to.
    manager->start();
    manager->report_progress(agent, "steps", 5.0);
    EXPECT_EQ(later->count(EventType::AgentProgressReported), 1u);
}

TEST_F(AutoReleaseTest, StalledAgentsUnitsAreReleasedAndAWaiterIsWoken) {
    add_resource(1, 4);
    const AgentId stalled = add_agent();
    const AgentId waiter = add_agent();
    // An hour-long threshold keeps the waiter from stalling, so only the first agent's units are
    // freed.
    manager->set_agent_stall_threshold(waiter, 1h);
    ASSERT_EQ(manager->request_resources(stalled, 1, 4), RequestStatus::Granted);
    manager->start();
    // Blocks until the auto-release frees all 4 units, bounded by kBound.
    EXPECT_EQ(manager->request_resources(waiter, 1, 4, kBound), RequestStatus::Granted);
    // The grant can return before the auto-release event is recorded, hence the wait.
    ASSERT_TRUE(monitor->wait_for(EventType::AgentResourcesAutoReleased));

    // The expectation fixes the order for the stalled agent: stall, then release, then
    // auto-release.
    Strings supervision;
    for (const auto& event : monitor->events()) {
        if (event.agent_id == stalled &&
            (event.type == EventType::AgentStalled || event.type == EventType::ResourcesReleased ||
             event.type == EventType::AgentResourcesAutoReleased)) {
            supervision.push_back(testing::describe(event));
        }
    }
    EXPECT_EQ(supervision, (Strings{"AgentStalled 'Agent 1 has stalled (no progress reported)' a=1",
                                    "ResourcesReleased 'All resources released' a=1",
                                    "AgentResourcesAutoReleased 'Stalled agent resources auto-released' a=1"}));
    EXPECT_TRUE(manager->is_agent_stalled(stalled));
    EXPECT_EQ(manager->get_stalled_agents(), (std::vector<AgentId>{stalled}));
    EXPECT_TRUE(manager->get_agent(stalled));  // still registered
    EXPECT_EQ(held(stalled, 1), 0);
    EXPECT_EQ(held(waiter, 1), 4);
}

TEST_F(NoAutoReleaseTest, StalledAgentKeepsItsUnits) {
    add_resource(1, 4);
    const AgentId stalled = add_agent();
    ASSERT_EQ(manager->request_resources(stalled, 1, 4), RequestStatus::Granted);
    // Clearing drops the setup events, so the zero counts below cover only what the stall check
    // did.
    monitor->clear();
    manager->start();
    ASSERT_TRUE(monitor->wait_for(EventType::AgentStalled));
    // Stopping before reading keeps the tracker from acting during the checks.
    manager->stop();
    EXPECT_EQ(held(stalled, 1), 4);
    EXPECT_EQ(monitor->count(EventType::ResourcesReleased), 0u);
    EXPECT_EQ(monitor->count(EventType::AgentResourcesAutoReleased), 0u);
}

TEST(ManagerDelegation, ForwardsEveryCycleAction) {
    struct Case {
        DelegationCycleAction action;
        bool accepted;
        Strings events;
        std::size_t kept;
    };
    const std::string reported = "DelegationReported 'Delegation reported: agent 1 -> agent 2' a=1 t=2";
    const std::string cycle =
        "DelegationCycleDetected 'Delegation cycle detected involving agent 2 -> agent 1' a=2 t=1 "
        "path=2,1,2,";
    // NotifyOnly reports both delegations and keeps both. RejectDelegation never reports the
    // second one and keeps one. CancelLatest reports the cycle and then a cancellation, keeping
    // one.
    const std::vector<Case> cases{
        {DelegationCycleAction::NotifyOnly,
         true,
         {reported, "DelegationReported 'Delegation reported: agent 2 -> agent 1' a=2 t=1", cycle},
         2},
        {DelegationCycleAction::RejectDelegation, false, {reported, cycle}, 1},
        {DelegationCycleAction::CancelLatest,
         false,
         {reported, cycle, "DelegationCancelled 'Delegation cancelled (cycle prevention): agent 2 -> agent 1' a=2 t=1"},
         1},
    };
    for (const auto& c : cases) {
        Config config;
        config.delegation.enabled = true;
        config.delegation.cycle_action = c.action;
        ResourceManager manager(config);
        auto monitor = std::make_shared<testing::RecordingMonitor>();
        manager.set_monitor(monitor);
        const AgentId a = manager.register_agent(Agent(0, "a", 0));
        const AgentId b = manager.register_agent(Agent(0, "b", 0));
        monitor->clear();
        EXPECT_TRUE(manager.report_delegation(a, b, "write").accepted);
        const DelegationResult result = manager.report_delegation(b, a, "review");
        EXPECT_EQ(result.accepted, c.accepted);
        EXPECT_TRUE(result.cycle_detected);
        EXPECT_EQ(result.cycle_path, (std::vector<AgentId>{b, a, b}));
        EXPECT_EQ(monitor->described(), c.events);
        EXPECT_EQ(manager.get_all_delegations().size(), c.kept);
        // A cycle remains to be found only when both delegations were kept.
        EXPECT_EQ(manager.find_delegation_cycle().has_value(), c.kept == 2);

        // Deregistration removes the agent's delegations in both directions.
        EXPECT_TRUE(manager.deregister_agent(a));
        EXPECT_TRUE(manager.get_all_delegations().empty());
        // Once a is deregistered, a new delegation from it is refused.
        EXPECT_FALSE(manager.report_delegation(a, b, "late").accepted);
    }
}

TEST(ManagerDelegation, CompletionAndCancellationAreForwarded) {
    Config config;
    config.delegation.enabled = true;
    ResourceManager manager(config);
    auto monitor = std::make_shared<testing::RecordingMonitor>();
    // The monitor is set after registration, so only delegation events are recorded.
    const AgentId a = manager.register_agent(Agent(0, "a", 0));
    const AgentId b = manager.register_agent(Agent(0, "b", 0));
    manager.set_monitor(monitor);
    manager.report_delegation(a, b, "task");
    manager.complete_delegation(a, b);
    // The expectation shows that cancelling b -> a, which was never reported, still emits a
    // cancellation event.
    manager.cancel_delegation(b, a);
    EXPECT_TRUE(manager.get_all_delegations().empty());
    EXPECT_EQ(monitor->described(),
              (Strings{"DelegationReported 'Delegation reported: agent 1 -> agent 2' a=1 t=2",
                       "DelegationCompleted 'Delegation completed: agent 1 -> agent 2' a=1 t=2",
                       "DelegationCancelled 'Delegation cancelled: agent 2 -> agent 1' a=2 t=1"}));
    manager.set_monitor(nullptr);  // reaches the tracker too
    manager.report_delegation(a, b, "task");
    // Nothing is added after the detach; the count stays at the three earlier events.
    EXPECT_EQ(monitor->events().size(), 3u);
}

}  // namespace
}  // namespace pallacorde
