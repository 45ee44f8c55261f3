// Resource manager: lifecycle, registries, the blocking request, releases, snapshots and events.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "finishes_within.hpp"
#include "pallacorde/exceptions.hpp"
#include "resource_manager_fixture.hpp"

namespace pallacorde {
namespace {

using namespace std::chrono_literals;
using testing::CallbackLog;
using testing::finishes_within;
using testing::kBound;
using testing::ManagerTest;
using testing::TightStateTest;
using Strings = std::vector<std::string>;

// ---- Lifecycle ---------------------------------------------------------------------------------------

TEST_F(ManagerTest, StartAndStopAreIdempotentAndRestartable) {
    // stop on a manager that never started does nothing and does not throw.
    manager->stop();  // never started: nothing
    EXPECT_FALSE(manager->is_running());
    manager->start();
    // A second start while running changes nothing, and the same holds for the second stop below.
    manager->start();
    EXPECT_TRUE(manager->is_running());
    manager->stop();
    manager->stop();
    EXPECT_FALSE(manager->is_running());

    // After a restart a new queue-processing thread serves the queue.
    add_resource(1, 1);
    const AgentId agent = add_agent();
    CallbackLog log;
    // The request is queued while the manager is stopped, so its callback can only run once the
    // restart below serves the queue.
    const RequestId id = manager->request_resources_callback(agent, 1, 1, log.callback());
    manager->start();
    ASSERT_TRUE(log.wait_for_calls(1));
    EXPECT_EQ(log.calls(), (std::vector<std::pair<RequestId, RequestStatus>>{{id, RequestStatus::Granted}}));
}

TEST_F(ManagerTest, DestroyingARunningManagerStopsItsThreads) {
    manager->start();
    // Destroying a running manager must end its threads; finishes_within turns a hang into a
    // failure.
    EXPECT_TRUE(finishes_within(kBound, [&] { manager.reset(); }));
}

TEST_F(ManagerTest, StopFromACallbackOnTheProcessingThreadDoesNotDeadlock) {
    add_resource(1, 1);
    const AgentId agent = add_agent();
    std::atomic<bool> told{false};
    // The callback runs on the processing thread and stops the manager from there, so stop must
    // not wait for the thread it runs on.
    manager->request_resources_callback(agent, 1, 1, [&](RequestId, RequestStatus) {
        manager->stop();
        told = true;
    });
    manager->start();
    ASSERT_TRUE(monitor->wait_for(EventType::RequestGranted));
    EXPECT_TRUE(told);
    EXPECT_FALSE(manager->is_running());
    EXPECT_TRUE(finishes_within(kBound, [&] {
        manager->start();  // joins the thread that stopped itself, then starts a new one
        manager.reset();
    }));
}

// stop followed by start inside a callback must leave the processing thread serving, as the later
// grant shows.
TEST_F(ManagerTest, StopAndStartFromACallbackKeepTheProcessingThreadServing) {
    add_resource(1, 2);
    const AgentId agent = add_agent();
    CallbackLog log;
    manager->request_resources_callback(agent, 1, 1, [&](RequestId, RequestStatus) {
        manager->stop();
        manager->start();  // on the thread that is still serving: it must not be replaced
    });
    manager->start();
    ASSERT_TRUE(monitor->wait_for(EventType::RequestGranted));
    EXPECT_TRUE(manager->is_running());
    // A request after the callback's stop and start is granted, so a thread is still serving the
    // queue.
    const RequestId later = manager->request_resources_callback(agent, 1, 1, log.callback());
    ASSERT_TRUE(log.wait_for_calls(1));
    EXPECT_EQ(log.calls(), (std::vector<std::pair<RequestId, RequestStatus>>{{later, RequestStatus::Granted}}));
    EXPECT_TRUE(finishes_within(kBound, [&] { manager.reset(); }));
}

// Twenty queued callbacks stop and restart the manager from the processing thread while four
// threads call start and stop 50 times each.
TEST_F(ManagerTest, StartAndStopFromSeveralThreadsAtOnceLeaveOneServingThread) {
    add_resource(1, 1000);
    const AgentId agent = add_agent();
    // Queued requests whose callbacks stop and restart the manager from the processing thread, meanwhile.
    for (int i = 0; i < 20; ++i) {
        manager->request_resources_callback(agent, 1, 1, [&](RequestId, RequestStatus) {
            manager->stop();
            manager->start();
        });
    }
    // The whole storm must finish within kBound; a deadlock between the callers and the processing
    // thread would fail here.
    EXPECT_TRUE(finishes_within(kBound, [&] {
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < 50; ++i) {
                    manager->start();
                    manager->stop();
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }));
    manager->start();
    CallbackLog log;
    const RequestId last = manager->request_resources_callback(agent, 1, 1, log.callback());
    ASSERT_TRUE(log.wait_for_calls(1));
    // After the storm, one start serves a new request with exactly one Granted callback.
    EXPECT_EQ(log.calls(), (std::vector<std::pair<RequestId, RequestStatus>>{{last, RequestStatus::Granted}}));
    EXPECT_TRUE(finishes_within(kBound, [&] { manager.reset(); }));
}

// ---- Registries --------------------------------------------------------------------------------------

TEST_F(ManagerTest, ResourceRegisteredTwiceKeepsTheFirstAndEmitsTwice) {
    // The second registration with id 3 is ignored: the first name and capacity stay, yet both
    // calls emit ResourceRegistered.
    manager->register_resource(Resource(3, "first", ResourceCategory::GpuCompute, 4));
    manager->register_resource(Resource(3, "second", ResourceCategory::Custom, 9));
    const auto kept = manager->get_resource(3);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->name(), "first");
    EXPECT_EQ(kept->total_capacity(), 4);
    EXPECT_EQ(manager->get_all_resources().size(), 1u);
    EXPECT_EQ(monitor->described(), (Strings{"ResourceRegistered 'Resource registered' r=3",
                                             "ResourceRegistered 'Resource registered' r=3"}));
    EXPECT_FALSE(manager->get_resource(4));
}

TEST_F(ManagerTest, UnitsAllocatedBeforeRegistrationAreUnavailableAndBlockRemoval) {
    // The resource arrives with 4 of its 5 units already allocated, so only 1 is available to
    // agents.
    Resource preallocated(1, "busy", ResourceCategory::Custom, 5);
    preallocated.allocate(4);
    manager->register_resource(preallocated);
    const AgentId agent = add_agent();
    // Asking for 2 with a zero timeout fails at once because just 1 unit is free.
    EXPECT_EQ(manager->request_resources(agent, 1, 2, 0ns), RequestStatus::TimedOut);
    // The pre-allocated units count as held, so unregistering is refused and the resource stays.
    EXPECT_FALSE(manager->unregister_resource(1));
    EXPECT_TRUE(manager->get_resource(1));
}

TEST_F(ManagerTest, UnregisterRefusesWhileUnitsAreHeld) {
    add_resource(1, 5);
    const AgentId agent = add_agent();
    ASSERT_EQ(manager->request_resources(agent, 1, 2), RequestStatus::Granted);
    monitor->clear();
    // Refused because 2 units are held; the refusal leaves the 3 free units as they were.
    EXPECT_FALSE(manager->unregister_resource(1));
    EXPECT_EQ(available(1), 3);
    manager->release_resources(agent, 1, 2);
    EXPECT_TRUE(manager->unregister_resource(1));
    EXPECT_FALSE(manager->unregister_resource(1));
    EXPECT_FALSE(manager->get_resource(1));
    // Unregistering emits no event: after the clear only the release was recorded.
    EXPECT_EQ(monitor->count(EventType::ResourceRegistered), 0u);
    EXPECT_EQ(monitor->events().size(), 1u);  // only the release
}

TEST_F(ManagerTest, CapacityAdjustsDownToTheAllocatedUnitsAndNoFurther) {
    add_resource(1, 10);
    const AgentId agent = add_agent();
    ASSERT_EQ(manager->request_resources(agent, 1, 4), RequestStatus::Granted);
    monitor->clear();
    // With 4 granted, capacity can drop to 4 but not to 3. An unknown type is refused, and only
    // the successful change emits an event.
    EXPECT_TRUE(manager->adjust_resource_capacity(1, 4));
    EXPECT_FALSE(manager->adjust_resource_capacity(1, 3));
    EXPECT_FALSE(manager->adjust_resource_capacity(99, 3));
    EXPECT_EQ(manager->get_resource(1)->total_capacity(), 4);
    EXPECT_EQ(monitor->described(), (Strings{"ResourceCapacityChanged 'Capacity adjusted' r=1 q=4"}));
}

TEST_F(ManagerTest, AgentsGetFreshIdsAndCopiesOfTheirDescription) {
    Agent original(77, "planner", PRIORITY_HIGH);
    original.declare_max_need(1, 5);
    original.set_model_identifier("model-x");
    original.set_task_description("plans");
    original.allocate(1, 3);  // neither state nor holdings are copied
    // The id 77 on the passed agent is ignored; ids are handed out from 1.
    EXPECT_EQ(manager->register_agent(original), 1u);
    EXPECT_EQ(add_agent(), 2u);
    EXPECT_EQ(add_agent(), 3u);
    EXPECT_TRUE(manager->deregister_agent(2));
    // Id 2 is not reused after its agent is deregistered, so the next one is 4.
    EXPECT_EQ(add_agent(), 4u);
    EXPECT_EQ(manager->agent_count(), 3u);
    EXPECT_EQ(manager->get_all_agents().size(), 3u);

    const auto copy = manager->get_agent(1);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->id(), 1u);
    EXPECT_EQ(copy->name(), "planner");
    EXPECT_EQ(copy->priority(), PRIORITY_HIGH);
    EXPECT_EQ(copy->state(), AgentState::Registered);
    EXPECT_EQ(copy->model_identifier(), "model-x");
    EXPECT_EQ(copy->task_description(), "plans");
    EXPECT_EQ(copy->max_needs(), (ResourceUnits{{1, 5}}));
    // Name, priority, claims, model and task are copied; the original's Active state and its 3
    // held units are not.
    EXPECT_TRUE(copy->current_allocation().empty());
    // The caller's Agent keeps its own id, so registration did not write back into it.
    EXPECT_EQ(original.id(), 77u);
    EXPECT_FALSE(manager->get_agent(2));
    EXPECT_EQ(monitor->described(EventType::AgentRegistered)[0], "AgentRegistered 'Agent registered: planner' a=1");
}

// With both limits at 0, registering a resource and two agents still succeeds.
TEST(ManagerConfig, LimitsThatNothingDependsOnLimitNothing) {
    Config config;
    config.max_agents = 0;
    config.max_resource_types = 0;
    ResourceManager manager(config);
    manager.register_resource(Resource(1, "r", ResourceCategory::Custom, 1));
    EXPECT_EQ(manager.register_agent(Agent(0, "a", 0)), 1u);
    EXPECT_EQ(manager.register_agent(Agent(0, "b", 0)), 2u);
    EXPECT_EQ(manager.agent_count(), 2u);
}

TEST(ManagerConfig, DefaultsAreTheDocumentedOnes) {
    const Config config;
    EXPECT_EQ(config.max_agents, 1024u);
    EXPECT_EQ(config.max_resource_types, 256u);
    EXPECT_EQ(config.max_queue_size, 10000u);
    EXPECT_EQ(config.default_request_timeout, 30s);
    EXPECT_EQ(config.processor_poll_interval, 10ms);
    EXPECT_EQ(config.snapshot_interval, 5s);
    EXPECT_TRUE(config.enable_timeout_expiration);
    EXPECT_EQ(config.starvation_threshold, 60s);
    EXPECT_TRUE(config.thread_safe);
    EXPECT_FALSE(config.progress.enabled);
    EXPECT_FALSE(config.delegation.enabled);
    EXPECT_DOUBLE_EQ(config.adaptive.default_confidence_level, 0.95);
}

TEST_F(ManagerTest, MaxClaimUpdatesDownToTheHoldingAndAddsNewTypes) {
    add_resource(1, 10);
    const AgentId agent = add_agent({{1, 5}});
    ASSERT_EQ(manager->request_resources(agent, 1, 3), RequestStatus::Granted);
    // Holding 3 of a claim of 5: the claim may drop to the holding (3) but not below it (2).
    EXPECT_TRUE(manager->update_agent_max_claim(agent, 1, 3));
    EXPECT_FALSE(manager->update_agent_max_claim(agent, 1, 2));
    // A claim may name a type no resource is registered for.
    EXPECT_TRUE(manager->update_agent_max_claim(agent, 8, 4));  // type need not be registered
    // An unknown agent makes the update report false.
    EXPECT_FALSE(manager->update_agent_max_claim(99, 1, 4));
    EXPECT_EQ(manager->get_agent(agent)->max_needs(), (ResourceUnits{{1, 3}, {8, 4}}));
}

TEST_F(ManagerTest, DeregistrationReturnsUnitsAndCancelsQueuedRequests) {
    add_resource(1, 5);
    const AgentId agent = add_agent({}, PRIORITY_NORMAL, "worker");
    const AgentId other = add_agent();
    ASSERT_EQ(manager->request_resources(agent, 1, 3), RequestStatus::Granted);
    ASSERT_EQ(manager->request_resources(other, 1, 1), RequestStatus::Granted);
    CallbackLog log;
    const RequestId queued = manager->request_resources_callback(agent, 1, 9, log.callback());
    const RequestId kept = manager->request_resources_callback(other, 1, 9, log.callback());
    monitor->clear();

    // Deregistering returns the agent's 3 units and cancels its queued request through the
    // callback.
    EXPECT_TRUE(manager->deregister_agent(agent));
    // 5 units minus the other agent's 1 leaves 4 free.
    EXPECT_EQ(available(1), 4);  // the other agent's unit stays allocated
    EXPECT_EQ(log.calls(), (std::vector<std::pair<RequestId, RequestStatus>>{{queued, RequestStatus::Cancelled}}));
    // The other agent's queued request stays pending.
    EXPECT_EQ(manager->pending_request_count(), 1u);
    EXPECT_EQ(monitor->described(), (Strings{"AgentDeregistered 'Agent deregistered: worker' a=1"}));

    // A second deregistration reports false and emits no event.
    EXPECT_FALSE(manager->deregister_agent(agent));
    EXPECT_EQ(monitor->events().size(), 1u);
    EXPECT_NE(queued, kept);
}

// ---- Blocking request --------------------------------------------------------------------------------

TEST_F(ManagerTest, SafeRequestIsGrantedImmediately) {
    add_resource(7, 10);
    const AgentId agent = add_agent({{7, 5}});
    monitor->clear();
    EXPECT_EQ(manager->request_resources(agent, 7, 3), RequestStatus::Granted);
    // A safe grant emits three events in order: submitted, the safety verdict, granted.
    EXPECT_EQ(monitor->described(), (Strings{"RequestSubmitted 'Request submitted' a=1 r=7 q=3",
                                             "SafetyCheckPerformed 'Safe state found' a=1 r=7 q=3 s=1",
                                             "RequestGranted 'Granted immediately' a=1 r=7 q=3"}));
    EXPECT_EQ(held(agent, 7), 3);
    EXPECT_EQ(manager->get_agent(agent)->state(), AgentState::Active);
    // 10 capacity minus the 3 granted leaves 7.
    EXPECT_EQ(available(7), 7);
}

TEST_F(ManagerTest, ValidationFailuresChangeNothingAndEmitNothing) {
    add_resource(7, 10);
    const AgentId agent = add_agent({{7, 5}});
    const AgentId unclaimed = add_agent();
    ASSERT_EQ(manager->request_resources(agent, 7, 3), RequestStatus::Granted);
    monitor->clear();

    // Holding 3 of a claim of 5, a further 3 would total 6, so the claim check fires. The message
    // names the requested 3, not the total.
    try {
        manager->request_resources(agent, 7, 3);
        FAIL() << "expected MaxClaimExceededException";
    } catch (const MaxClaimExceededException& e) {
        EXPECT_STREQ(e.what(), "Agent 1 requested 3 of resource 7 but max claim is 5");
    }
    try {
        // An agent without a declared claim asks for 11 against a capacity of 10.
        manager->request_resources(unclaimed, 7, 11);
        FAIL() << "expected ResourceCapacityExceededException";
    } catch (const ResourceCapacityExceededException& e) {
        EXPECT_STREQ(e.what(), "Requested 11 of resource 7 but total capacity is 10");
    }
    // The largest Units value is refused by the claim check instead of overflowing the holding.
    EXPECT_THROW(manager->request_resources(agent, 7, std::numeric_limits<Units>::max()), MaxClaimExceededException);
    // Both ids are unknown, and the agent is reported, so it is checked before the resource type.
    EXPECT_THROW(manager->request_resources(99, 98, 1), AgentNotFoundException);  // agent checked first
    EXPECT_THROW(manager->request_resources(agent, 98, 1), ResourceNotFoundException);
    // No failed validation emitted an event or changed the holding.
    EXPECT_TRUE(monitor->events().empty());
    EXPECT_EQ(held(agent, 7), 3);
    EXPECT_EQ(available(7), 7);
}

TEST_F(ManagerTest, ZeroQuantityIsGrantedAndLeavesAnEmptyHolding) {
    add_resource(1, 1);
    const AgentId agent = add_agent();
    EXPECT_EQ(manager->request_resources(agent, 1, 0), RequestStatus::Granted);
    const auto copy = manager->get_agent(agent);
    // A zero grant leaves an entry of 0 for the type and makes the agent Active.
    EXPECT_EQ(copy->current_allocation(), (ResourceUnits{{1, 0}}));
    EXPECT_EQ(copy->state(), AgentState::Active);
}

TEST_F(ManagerTest, TooFewUnitsTimesOutWithoutASafetyCheck) {
    add_resource(1, 3);
    const AgentId agent = add_agent();
    // Another agent takes 1 of the 3 units, leaving 2 for a request of 3.
    ASSERT_EQ(manager->request_resources(add_agent(), 1, 1), RequestStatus::Granted);
    monitor->clear();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(manager->request_resources(agent, 1, 3, 50ms), RequestStatus::TimedOut);
    // The call waits out the whole 50ms before reporting TimedOut.
    EXPECT_GE(std::chrono::steady_clock::now() - started, 50ms);
    // No SafetyCheckPerformed appears: a request short of units times out without a safety check.
    EXPECT_EQ(monitor->described(), (Strings{"RequestSubmitted 'Request submitted' a=1 r=1 q=3",
                                             "RequestTimedOut 'Request timed out' a=1 r=1 q=3"}));
}

TEST_F(TightStateTest, UnsafeRequestIsDeniedWhileNotRunning) {
    // While stopped, an unsafe request is denied at once instead of waiting for a release.
    EXPECT_EQ(manager->request_resources(first, 1, 1), RequestStatus::Denied);
    const auto events = monitor->described();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "RequestSubmitted 'Request submitted' a=1 r=1 q=1");
    // The unfinished agents are listed in ascending id.
    EXPECT_EQ(events[1],
              "SafetyCheckPerformed 'Unsafe state: agents [1, 2] cannot complete with available resources' a=1 r=1 "
              "q=1 s=0");
    EXPECT_EQ(events[2], "UnsafeStateDetected 'Would create unsafe state' a=1 r=1");
    EXPECT_EQ(events[3], "RequestDenied 'Unsafe state and no processor running' a=1 r=1 q=1");
    // The denial leaves the holding at 2.
    EXPECT_EQ(held(first, 1), 2);
}

TEST_F(TightStateTest, ZeroOrNegativeTimeoutEndsAtOnceEvenWhenUnsafe) {
    // Zero, negative and Duration::min timeouts all end the call as TimedOut, so no denial is
    // reached even though the state is unsafe.
    for (const Duration timeout : {Duration(0), Duration(-5s), Duration::min()}) {
        monitor->clear();
        EXPECT_EQ(manager->request_resources(first, 1, 1, timeout), RequestStatus::TimedOut);
        EXPECT_EQ(monitor->described(EventType::RequestTimedOut),
                  (Strings{"RequestTimedOut 'Request timed out' a=1 r=1 q=1"}));
        EXPECT_EQ(monitor->count(EventType::RequestDenied), 0u);
    }
}

// While running, an unsafe request waits; the release by `second` lets it through.
TEST_F(TightStateTest, UnsafeRequestWaitsWhileRunningAndIsGrantedAfterARelease) {
    manager->start();
    std::thread releaser([&] {
        // The release waits for the unsafe verdict, so it lands while the request is already
        // waiting.
        if (monitor->wait_for(EventType::UnsafeStateDetected)) manager->release_resources(second, 1, 1);
    });
    EXPECT_EQ(manager->request_resources(first, 1, 1, kBound), RequestStatus::Granted);
    releaser.join();
    EXPECT_EQ(monitor->count(EventType::SafetyCheckPerformed), 1u);  // retries emit no safety events
    EXPECT_EQ(monitor->described(EventType::RequestGranted),
              (Strings{"RequestGranted 'Granted after waiting' a=1 r=1 q=1"}));
    // first goes from 2 to 3 units.
    EXPECT_EQ(held(first, 1), 3);
}

// Releases by an agent that can finish whatever happens leave the unsafe verdicts of a waiting and a queued request
// as they were; the release by the agent they wait for grants both.
TEST_F(TightStateTest, WaitingRequestsOutlastReleasesThatCannotHelpThemAndTakeTheOneThatDoes) {
    // A second resource type gives a bystander agent something to churn that cannot change the
    // verdict on type 1.
    add_resource(2, 1);
    const AgentId bystander = add_agent({{2, 1}});
    manager->start();
    auto waiting = manager->request_resources_async(first, 1, 1, kBound);
    ASSERT_TRUE(monitor->wait_for(EventType::UnsafeStateDetected));
    CallbackLog log;
    // A second request of first's goes to the queue and must stay there along with the waiting
    // one.
    manager->request_resources_callback(first, 1, 1, log.callback());
    // Fifty grants and releases by the bystander, each of which could prompt a new look at the
    // waiting requests.
    for (int i = 0; i < 50; ++i) {
        ASSERT_EQ(manager->request_resources(bystander, 2, 1), RequestStatus::Granted);
        manager->release_resources(bystander, 2, 1);
    }
    // A zero wait shows the future is still pending after all the churn.
    EXPECT_EQ(waiting.wait_for(0ms), std::future_status::timeout);  // unsafe whatever the bystander does
    EXPECT_TRUE(log.calls().empty());
    manager->release_resources(second, 1, 1);
    ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
    EXPECT_EQ(waiting.get(), RequestStatus::Granted);
    ASSERT_TRUE(log.wait_for_calls(1));
    EXPECT_EQ(log.calls().front().second, RequestStatus::Granted);
    // Both requests were granted: 2 + 1 + 1 = 4.
    EXPECT_EQ(held(first, 1), 4);
}

TEST_F(TightStateTest, WaitingRequestIsDeniedWhenItsAgentIsDeregistered) {
    manager->start();
    std::thread remover([&] {
        if (monitor->wait_for(EventType::UnsafeStateDetected)) manager->deregister_agent(first);
    });
    const auto started = std::chrono::steady_clock::now();
    // Deregistering the waiting request's agent ends the wait at once with Denied, well before
    // kBound.
    EXPECT_EQ(manager->request_resources(first, 1, 1, kBound), RequestStatus::Denied);
    remover.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, kBound / 2);
    // This denial emits neither a RequestDenied nor a RequestTimedOut event.
    EXPECT_EQ(monitor->count(EventType::RequestDenied), 0u);
    EXPECT_EQ(monitor->count(EventType::RequestTimedOut), 0u);
    // first's 2 units came back on deregistration; only second's 1 of 4 stays held.
    EXPECT_EQ(available(1), 3);
}

TEST_F(TightStateTest, WaitingRequestIsDeniedOnceTheManagerStops) {
    manager->start();
    std::thread stopper([&] {
        if (monitor->wait_for(EventType::UnsafeStateDetected)) manager->stop();
    });
    // Stopping the manager ends the wait with a denial and the same event a stopped manager gives.
    EXPECT_EQ(manager->request_resources(first, 1, 1, kBound), RequestStatus::Denied);
    stopper.join();
    EXPECT_EQ(monitor->described(EventType::RequestDenied),
              (Strings{"RequestDenied 'Unsafe state and no processor running' a=1 r=1 q=1"}));
}

// A grant cannot make a waiting unsafe request safe, but it can take the units the request needs or, granted to its
// own agent, the headroom of its claim: the request is then short of units, so a stopped manager lets it wait instead
// of denying it as unsafe.
TEST(ManagerWaiting, GrantThatLeavesAWaitingUnsafeRequestShortOfUnitsLetsItWaitOnceStopped) {
    struct Holding {
        // Position in `maxima`, so one Holding can name an agent before its id is known.
        std::size_t agent;  // index into `maxima`
        ResourceTypeId type;
        Units quantity;
    };
    struct Case {
        const char* name;
        ResourceUnits capacities;
        std::vector<ResourceUnits> maxima;
        std::vector<Holding> held;
        Holding waiting;  // unsafe: nobody could finish after it
        Holding granted;  // safe, and leaves the waiting request short of units or past its claim
    };
    // First case: 4 units, claims 4, 2, 1, holdings 2 and 1, so 1 free. Taking it for agent 0
    // leaves 0 free while each agent still needs 1: unsafe. Agent 2's grant of the last unit is
    // safe, since agent 2 then reaches its claim, finishes and frees 1 for agent 1, which frees 2
    // for agent 0. It leaves 0 free for the waiting request.
    const std::vector<Case> cases{
        {"another agent takes the last unit",
         {{1, 4}},
         {{{1, 4}}, {{1, 2}}, {{1, 1}}},
         {{0, 1, 2}, {1, 1, 1}},
         {0, 1, 1},
         {2, 1, 1}},
        // The first agent cannot finish before the second, which holds the only unit of type 2.
        {"the agent's own request takes its claim's headroom",
         {{1, 10}, {2, 1}},
         {{{1, 5}, {2, 1}}, {{1, 7}, {2, 1}}},
         {{0, 1, 1}, {1, 1, 4}, {1, 2, 1}},
         {0, 1, 3},
         {0, 1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A local manager per case, built from the fixture's fast config with its own recording
        // monitor.
        ResourceManager manager(testing::fast_config());
        const auto monitor = std::make_shared<testing::RecordingMonitor>();
        manager.set_monitor(monitor);
        for (const auto& [type, capacity] : c.capacities) {
            manager.register_resource(Resource(type, "r", ResourceCategory::Custom, capacity));
        }
        std::vector<AgentId> agents;
        for (const ResourceUnits& maxima : c.maxima) {
            Agent agent(0, "agent", PRIORITY_NORMAL);
            for (const auto& [type, max] : maxima) agent.declare_max_need(type, max);
            agents.push_back(manager.register_agent(agent));
        }
        for (const Holding& h : c.held) {
            ASSERT_EQ(manager.request_resources(agents[h.agent], h.type, h.quantity), RequestStatus::Granted);
        }
        manager.start();
        auto waiting =
            manager.request_resources_async(agents[c.waiting.agent], c.waiting.type, c.waiting.quantity, 500ms);
        ASSERT_TRUE(monitor->wait_for(EventType::UnsafeStateDetected));
        ASSERT_EQ(manager.request_resources(agents[c.granted.agent], c.granted.type, c.granted.quantity),
                  RequestStatus::Granted);
        manager.stop();
        ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
        // The request is no longer unsafe but short of units or claim, so the stopped manager lets
        // it time out instead of denying it.
        EXPECT_EQ(waiting.get(), RequestStatus::TimedOut);
        EXPECT_EQ(monitor->count(EventType::RequestDenied), 0u);
    }
}

TEST_F(ManagerTest, WaitingForUnitsIsGrantedByAReleaseOnAnotherThread) {
    add_resource(1, 2);
    const AgentId holder = add_agent();
    const AgentId waiter = add_agent();
    ASSERT_EQ(manager->request_resources(holder, 1, 2), RequestStatus::Granted);
    std::thread releaser([&] {
        // The second RequestSubmitted is the waiter's; the first came from the holder's grant
        // above.
        if (monitor->wait_for(EventType::RequestSubmitted, 2)) manager->release_resources(holder, 1, 2);
    });
    const auto started = std::chrono::steady_clock::now();
    // Not running: a lack of units waits all the same, only an unsafe verdict is denied.
    EXPECT_EQ(manager->request_resources(waiter, 1, 2, kBound), RequestStatus::Granted);
    releaser.join();
    // The grant arrives soon after the release rather than at the deadline.
    EXPECT_LT(std::chrono::steady_clock::now() - started, kBound / 2);
    EXPECT_EQ(held(waiter, 1), 2);
}

TEST_F(ManagerTest, TimeoutTooLargeForTheClockWaitsInsteadOfExpiring) {
    add_resource(1, 1);
    const AgentId holder = add_agent();
    const AgentId waiter = add_agent();
    ASSERT_EQ(manager->request_resources(holder, 1, 1), RequestStatus::Granted);
    std::thread releaser([&] {
        if (monitor->wait_for(EventType::RequestSubmitted, 2)) manager->release_resources(holder, 1, 1);
    });
    // Duration::max cannot be added to the clock without overflow. The request must wait for the
    // release instead of expiring at once.
    EXPECT_EQ(manager->request_resources(waiter, 1, 1, Duration::max()), RequestStatus::Granted);
    releaser.join();
    EXPECT_EQ(monitor->count(EventType::RequestTimedOut), 0u);
}

TEST_F(TightStateTest, ResourceRemovedWhileWaitingDeniesTheRequest) {
    add_resource(2, 5);
    // Raising second's claim to 4 means nobody can finish, so even a request for the unrelated
    // type 2 is unsafe.
    ASSERT_TRUE(manager->update_agent_max_claim(second, 1, 4));  // nobody can finish: every request is unsafe
    manager->start();
    std::thread remover([&] {
        if (monitor->wait_for(EventType::UnsafeStateDetected)) manager->unregister_resource(2);
    });
    // Unregistering the resource a request waits for ends the wait with Denied and, as below, no
    // Denied or TimedOut event.
    EXPECT_EQ(manager->request_resources(first, 2, 1, kBound), RequestStatus::Denied);
    remover.join();
    EXPECT_EQ(monitor->count(EventType::RequestDenied), 0u);
    EXPECT_EQ(monitor->count(EventType::RequestTimedOut), 0u);
}

// ---- Negative quantities -----------------------------------------------------------------------------

TEST_F(ManagerTest, NegativeQuantitiesAreRefusedByEveryFormWithNothingChanged) {
    add_resource(1, 5);
    const AgentId agent = add_agent({{1, 5}});
    ASSERT_EQ(manager->request_resources(agent, 1, 2), RequestStatus::Granted);
    monitor->clear();
    CallbackLog log;
    // Every way to ask for or return units is tried with -1; each must throw before touching any
    // state.
    const std::vector<std::pair<const char*, std::function<void()>>> forms{
        {"request_resources", [&] { manager->request_resources(agent, 1, -1); }},
        {"request_resources_adaptive", [&] { manager->request_resources_adaptive(agent, 1, -1); }},
        {"request_resources_batch",
         [&] {
             manager->request_resources_batch(agent, {{1, -1}});
         }},
        {"request_resources_async", [&] { manager->request_resources_async(agent, 1, -1).get(); }},
        {"request_resources_callback", [&] { manager->request_resources_callback(agent, 1, -1, log.callback()); }},
        {"release_resources", [&] { manager->release_resources(agent, 1, -1); }},
    };
    for (const auto& [name, call] : forms) {
        try {
            call();
            ADD_FAILURE() << name << " accepted a negative quantity";
        } catch (const InvalidRequestException& e) {
            EXPECT_STREQ(e.what(), "Quantity must be non-negative: -1") << name;
        }
    }
    EXPECT_TRUE(monitor->events().empty());
    EXPECT_EQ(held(agent, 1), 2);
    EXPECT_EQ(available(1), 3);
    EXPECT_EQ(manager->pending_request_count(), 0u);
    EXPECT_TRUE(log.calls().empty());
    // The callback form consumed no queue id.
    EXPECT_EQ(manager->request_resources_callback(agent, 1, 1, log.callback()), 1u);
}

TEST_F(ManagerTest, UnknownAgentOrTypeIsReportedBeforeANegativeQuantity) {
    add_resource(1, 5);
    const AgentId agent = add_agent();
    // Unknown agent and unknown type are reported ahead of the negative quantity.
    EXPECT_THROW(manager->request_resources(99, 1, -1), AgentNotFoundException);
    EXPECT_THROW(manager->request_resources(agent, 99, -1), ResourceNotFoundException);
    EXPECT_THROW(manager->request_resources_adaptive(agent, 99, -1), ResourceNotFoundException);
    // Although the bad quantity comes first in the batch, the unknown type 99 is reported, so
    // every type is looked up before quantities are checked.
    EXPECT_THROW(manager->request_resources_batch(agent, {{1, -1}, {99, 1}}), ResourceNotFoundException);
    EXPECT_THROW(manager->release_resources(99, 1, -1), AgentNotFoundException);
    EXPECT_THROW(manager->release_resources(agent, 99, -1), ResourceNotFoundException);
}

// ---- Releases ----------------------------------------------------------------------------------------

TEST_F(ManagerTest, ReleasingMoreThanHeldReturnsOnlyTheHolding) {
    add_resource(1, 10);
    const AgentId agent = add_agent();
    const AgentId other = add_agent();
    ASSERT_EQ(manager->request_resources(agent, 1, 2), RequestStatus::Granted);
    ASSERT_EQ(manager->request_resources(other, 1, 3), RequestStatus::Granted);
    monitor->clear();
    // Asking to return 5 while holding 2 returns only the 2: 10 - 3 (other's) = 7 free.
    manager->release_resources(agent, 1, 5);
    EXPECT_EQ(held(agent, 1), 0);
    EXPECT_EQ(held(other, 1), 3);
    EXPECT_EQ(available(1), 7);
    // The event carries the quantity asked for (5), not the 2 actually returned.
    EXPECT_EQ(monitor->described(), (Strings{"ResourcesReleased 'Resources released' a=1 r=1 q=5"}));

    // Nothing held: nothing changes, the event is emitted all the same.
    manager->release_resources(agent, 1, 4);
    EXPECT_EQ(available(1), 7);
    EXPECT_EQ(monitor->count(EventType::ResourcesReleased), 2u);
    EXPECT_THROW(manager->release_resources(99, 1, 1), AgentNotFoundException);
    EXPECT_THROW(manager->release_resources(agent, 99, 1), ResourceNotFoundException);
}

TEST_F(ManagerTest, ReleaseAllOfOneTypeAndOfEverything) {
    add_resource(1, 10);
    add_resource(2, 10);
    const AgentId agent = add_agent();
    ASSERT_EQ(manager->request_resources(agent, 1, 2), RequestStatus::Granted);
    ASSERT_EQ(manager->request_resources(agent, 2, 4), RequestStatus::Granted);
    monitor->clear();

    manager->release_all_resources(agent, 1);
    manager->release_all_resources(agent, 1);  // holds nothing of it: quiet
    manager->release_all_resources(99, 1);     // unknown agent: quiet
    // Only the first call emitted, and its quantity is the 2 units actually held.
    EXPECT_EQ(monitor->described(), (Strings{"ResourcesReleased 'All resources released for type' a=1 r=1 q=2"}));
    monitor->clear();

    manager->release_all_resources(agent);
    manager->release_all_resources(agent);  // holds nothing: the event is still emitted
    manager->release_all_resources(99);
    EXPECT_EQ(monitor->described(), (Strings{"ResourcesReleased 'All resources released' a=1",
                                             "ResourcesReleased 'All resources released' a=1"}));
    EXPECT_EQ(available(1), 10);
    EXPECT_EQ(available(2), 10);
    EXPECT_TRUE(manager->get_agent(agent)->current_allocation().empty());
}

// ---- Observation -------------------------------------------------------------------------------------

// Every change of the registries is followed by checks that read the safety state the manager keeps; debug
// builds abort when it differs from one built afresh. The verdicts are checked in every build.
TEST_F(ManagerTest, SafetyVerdictFollowsEveryKindOfChange) {
    Resource preallocated(2, "busy", ResourceCategory::Custom, 3);
    // One of the three units is allocated before registration and is never returned, so type 2
    // shows 2 free at the end.
    preallocated.allocate(1);
    const AgentId first = add_agent({{1, 4}});
    // Each change is applied in turn, and both safety queries must report safe after every one.
    const std::vector<std::pair<std::string, std::function<void()>>> changes{
        {"register", [&] { add_resource(1, 4); }},
        {"register preallocated", [&] { manager->register_resource(preallocated); }},
        {"register twice", [&] { add_resource(1, 9); }},
        {"grant", [&] { EXPECT_EQ(manager->request_resources(first, 1, 2), RequestStatus::Granted); }},
        {"grant nothing", [&] { EXPECT_EQ(manager->request_resources(first, 2, 0), RequestStatus::Granted); }},
        {"second agent",
         [&] {
             add_agent({{1, 2}, {2, 2}});
         }},
        {"batch",
         [&] {
             EXPECT_EQ(manager->request_resources_batch(2, {{1, 1}, {2, 1}}), RequestStatus::Granted);
         }},
        {"adaptive", [&] { EXPECT_EQ(manager->request_resources_adaptive(2, 2, 1), RequestStatus::Granted); }},
        {"claim", [&] { EXPECT_TRUE(manager->update_agent_max_claim(first, 2, 1)); }},
        {"capacity", [&] { EXPECT_TRUE(manager->adjust_resource_capacity(1, 5)); }},
        {"release more than held", [&] { manager->release_resources(2, 2, 7); }},
        {"release all of a type", [&] { manager->release_all_resources(first, 2); }},
        {"deregister", [&] { EXPECT_TRUE(manager->deregister_agent(2)); }},
        {"release part", [&] { manager->release_resources(first, 1, 1); }},
        {"release all", [&] { manager->release_all_resources(first); }},
        {"unregister", [&] { EXPECT_TRUE(manager->unregister_resource(1)); }},
    };
    for (const auto& [name, change] : changes) {
        change();
        EXPECT_TRUE(manager->is_safe()) << name;
        EXPECT_TRUE(manager->get_snapshot().is_safe) << name;
    }
    const SystemSnapshot snapshot = manager->get_snapshot();
    // Type 1 was unregistered last, so only type 2 remains, at capacity 3.
    EXPECT_EQ(snapshot.total_resources, (ResourceUnits{{2, 3}}));
    EXPECT_EQ(snapshot.available_resources, (ResourceUnits{{2, 2}}));  // the preallocated unit stays out

    // A tight state: the kept state must see the second agent's unit, so one more unit for the first is unsafe.
    add_resource(1, 4);
    const AgentId second = add_agent({{1, 2}});
    // first (claim 4) now holds 2 and second (claim 2) holds 1, leaving 1 of 4 free.
    ASSERT_EQ(manager->request_resources(first, 1, 2), RequestStatus::Granted);
    ASSERT_EQ(manager->request_resources(second, 1, 1), RequestStatus::Granted);
    // One more for first would leave 0 free with first short 1 and second short 1, so nobody can
    // finish: denied while stopped.
    EXPECT_EQ(manager->request_resources(first, 1, 1), RequestStatus::Denied);
    manager->release_resources(second, 1, 1);
    // After second's release, 2 are free. first takes 1, still has 1 free for its last unit,
    // finishes and frees the rest.
    EXPECT_EQ(manager->request_resources(first, 1, 1), RequestStatus::Granted);
}

TEST_F(ManagerTest, SnapshotOfAnEmptyManager) {
    // A manager with nothing registered reports empty maps, no pending requests and a safe state,
    // and emits nothing.
    const SystemSnapshot snapshot = manager->get_snapshot();
    EXPECT_TRUE(snapshot.total_resources.empty());
    EXPECT_TRUE(snapshot.available_resources.empty());
    EXPECT_TRUE(snapshot.agents.empty());
    EXPECT_EQ(snapshot.pending_requests, 0u);
    EXPECT_TRUE(snapshot.is_safe);
    EXPECT_TRUE(manager->is_safe());
    EXPECT_TRUE(monitor->events().empty());
}

TEST_F(TightStateTest, SnapshotReportsHoldingsClaimsQueueAndVerdict) {
    // Not running, so the callback request stays queued; a null callback is accepted.
    manager->request_resources_callback(first, 1, 1, nullptr);
    ASSERT_TRUE(manager->update_agent_max_claim(second, 1, 4));  // now nobody can finish
    const SystemSnapshot snapshot = manager->get_snapshot();
    EXPECT_EQ(snapshot.total_resources, (ResourceUnits{{1, 4}}));
    // 4 units, first holding 2 and second 1, leave 1 free.
    EXPECT_EQ(snapshot.available_resources, (ResourceUnits{{1, 1}}));
    ASSERT_EQ(snapshot.agents.size(), 2u);
    for (const auto& agent : snapshot.agents) {
        EXPECT_EQ(agent.state, AgentState::Active);
        EXPECT_EQ(agent.allocation, (ResourceUnits{{1, agent.agent_id == first ? 2 : 1}}));
        EXPECT_EQ(agent.max_claim, (ResourceUnits{{1, 4}}));
    }
    EXPECT_EQ(snapshot.pending_requests, 1u);
    // With both claims at 4, first needs 2 and second needs 3 against 1 free, so the snapshot
    // reports unsafe.
    EXPECT_FALSE(snapshot.is_safe);
    EXPECT_FALSE(manager->is_safe());
    EXPECT_EQ(manager->pending_request_count(), 1u);
}

// ---- Events ------------------------------------------------------------------------------------------

// Checks, for every event and request callback, whether the manager's lock is held while it runs: the
// three safety verdicts must be delivered under it, everything else without it (a re-entrant call then works).
class LockDisciplineTest : public ManagerTest {
protected:
    // Sorts each event: the three verdict types are checked from another thread, expecting the
    // lock held, and every other type is checked by calling back into the manager on the
    // delivering thread.
    void SetUp() override {
        monitor->set_hook([this](const MonitorEvent& event) {
            if (kUnderLock.contains(event.type)) {
                record_held(std::string(event_type_name(event.type)), true);
            } else {
                reenter(std::string(event_type_name(event.type)));
            }
        });
    }
    void TearDown() override {
        manager->stop();
        // The probes are drained before the failures are read, so every probe's result is
        // recorded.
        for (auto& probe : probes_) probe.wait();  // each ends once the lock it waited for is released
        EXPECT_EQ(failures(), std::vector<std::string>{});
    }
    // A request callback that calls back into the manager, labelled with the status it received.
    RequestCallback reentering_callback() {
        return [this](RequestId, RequestStatus status) { reenter("callback " + std::to_string(int(status))); };
    }
    std::vector<std::string> failures() {
        std::lock_guard lock(mutex_);
        return failures_;
    }

private:
    // The only event types expected to arrive while the manager's lock is held.
    static inline const std::set<EventType> kUnderLock{EventType::SafetyCheckPerformed, EventType::UnsafeStateDetected,
                                                       EventType::ProbabilisticSafetyCheck};
    // A shared query from another thread cannot finish while the lock is held exclusively. A slow probe can
    // only make a lock look held, so an event wrongly delivered under the lock is never missed; where the lock
    // should be free, the probe has the generous bound, so that a slow one is not taken for a held lock.
    void record_held(const std::string& what, bool expected) {
        // std::async with launch::async runs the query on a new thread, so it blocks while the
        // lock is held exclusively.
        auto probe = std::async(std::launch::async, [this] { return manager->agent_count(); });
        // Where the lock is expected held, 100ms without an answer is taken as held; otherwise the
        // probe gets kBound before it counts as blocked.
        const bool held = probe.wait_for(expected ? Duration(100ms) : Duration(kBound)) == std::future_status::timeout;
        std::lock_guard lock(mutex_);
        // The future is kept rather than dropped: the destructor of a std::async future waits for
        // its task, which would block here while the lock is held.
        probes_.push_back(std::move(probe));
        if (held != expected) failures_.push_back(what + (held ? " under the lock" : " without the lock"));
    }
    // A shared query on the delivering thread fails (or hangs) when this thread holds the lock.
    void reenter(const std::string& what) {
        try {
            manager->agent_count();
        } catch (const std::exception& error) {
            std::lock_guard lock(mutex_);
            failures_.push_back(what + ": " + error.what());
        }
    }

    std::mutex mutex_;
    std::vector<std::string> failures_;
    std::vector<std::future<std::size_t>> probes_;
};

TEST_F(LockDisciplineTest, OnlyTheSafetyVerdictsAreDeliveredUnderTheLock) {
    EXPECT_TRUE(finishes_within(kBound, [&] {
        add_resource(1, 4);
        add_resource(2, 4);
        manager->adjust_resource_capacity(2, 5);
        const AgentId first = add_agent({{1, 4}});
        const AgentId second = add_agent({{1, 2}});
        EXPECT_EQ(manager->request_resources(first, 1, 2), RequestStatus::Granted);
        EXPECT_EQ(manager->request_resources(second, 1, 1), RequestStatus::Granted);
        EXPECT_EQ(manager->request_resources(first, 1, 1), RequestStatus::Denied);  // unsafe, not running
        EXPECT_EQ(manager->request_resources_batch(first, {{1, 1}}), RequestStatus::Denied);
        EXPECT_EQ(manager->request_resources_batch(first, {{2, 1}}), RequestStatus::Granted);
        EXPECT_EQ(manager->request_resources_batch(first, {{2, 5}}, 0ms), RequestStatus::TimedOut);
        EXPECT_EQ(manager->request_resources(first, 2, 5, 0ms), RequestStatus::TimedOut);
        manager->set_agent_demand_mode(second, DemandMode::Adaptive);
        EXPECT_EQ(manager->request_resources_adaptive(second, 2, 1), RequestStatus::Granted);
        EXPECT_EQ(manager->request_resources_adaptive(first, 1, 1), RequestStatus::Denied);
        EXPECT_EQ(manager->request_resources_adaptive(first, 2, 5, 0ms), RequestStatus::TimedOut);
        manager->release_resources(second, 1, 1);
        manager->release_all_resources(second, 2);
        manager->release_all_resources(first);

        CallbackLog log;
        // Wraps a logging callback so the re-entry check runs first, before the log is told.
        const auto told = [&](RequestCallback inner) {
            return [this, inner = std::move(inner), outer = reentering_callback()](RequestId id, RequestStatus status) {
                outer(id, status);
                inner(id, status);
            };
        };
        manager->request_resources_callback(first, 1, 1, told(log.callback()));       // granted
        manager->request_resources_callback(first, 2, 9, told(log.callback()), 1ms);  // expires
        manager->request_resources_callback(99, 1, 1, told(log.callback()));          // cancelled
        manager->request_resources_callback(second, 2, 9, told(log.callback()));      // cancelled below
        manager->start();
        EXPECT_TRUE(log.wait_for_calls(3));
        EXPECT_TRUE(manager->deregister_agent(second));
        EXPECT_TRUE(log.wait_for_calls(4));
    }));
    // Each listed type must have occurred at least once, or the run above never tested its
    // delivery.
    for (const EventType type :
         {EventType::SafetyCheckPerformed, EventType::UnsafeStateDetected, EventType::ProbabilisticSafetyCheck,
          EventType::RequestDenied, EventType::RequestTimedOut, EventType::ResourcesReleased,
          EventType::AgentDeregistered, EventType::AdaptiveDemandModeChanged}) {
        EXPECT_GE(monitor->count(type), 1u) << event_type_name(type);
    }
}

TEST(ManagerEvents, NoMonitorMeansNoEventsAndALaterMonitorSeesOnlyLaterEvents) {
    ResourceManager manager;
    manager.register_resource(Resource(1, "r", ResourceCategory::Custom, 3));
    const AgentId agent = manager.register_agent(Agent(0, "a", 0));
    EXPECT_EQ(manager.request_resources(agent, 1, 1), RequestStatus::Granted);
    auto monitor = std::make_shared<testing::RecordingMonitor>();
    // The monitor attached after the grant sees nothing of the earlier registration and grant.
    manager.set_monitor(monitor);
    manager.release_resources(agent, 1, 1);
    EXPECT_EQ(monitor->described(), (Strings{"ResourcesReleased 'Resources released' a=1 r=1 q=1"}));
    // Passing nullptr detaches the monitor, so the next grant is not recorded.
    manager.set_monitor(nullptr);
    EXPECT_EQ(manager.request_resources(agent, 1, 1), RequestStatus::Granted);
    EXPECT_EQ(monitor->events().size(), 1u);
}

TEST_F(ManagerTest, MonitorExceptionReachesTheCallerAndTheGrantStays) {
    add_resource(1, 3);
    const AgentId agent = add_agent();
    monitor->set_hook([](const MonitorEvent& event) {
        if (event.type == EventType::RequestGranted) throw std::runtime_error("monitor failed");
    });
    // An exception from the monitor while the grant is announced reaches the caller, but the 2
    // units stay granted.
    EXPECT_THROW(manager->request_resources(agent, 1, 2), std::runtime_error);
    EXPECT_EQ(held(agent, 1), 2);
    // A failure while the verdict is delivered (under the lock) leaves nothing allocated and the lock free.
    monitor->set_hook([](const MonitorEvent& event) {
        if (event.type == EventType::SafetyCheckPerformed) throw std::runtime_error("monitor failed");
    });
    // A throw while the verdict is delivered under the lock aborts the request with nothing
    // allocated.
    EXPECT_THROW(manager->request_resources(agent, 1, 1), std::runtime_error);
    EXPECT_EQ(held(agent, 1), 2);
    // The query succeeds, so the lock was released when the exception left.
    EXPECT_TRUE(manager->is_safe());
}

TEST_F(ManagerTest, MonitorReplacedDuringADeliveryFinishesThatDeliveryOnTheOldOne) {
    add_resource(1, 3);
    const AgentId agent = add_agent();
    monitor->clear();
    std::promise<void> entered;
    std::promise<void> proceed;
    auto proceed_signal = proceed.get_future().share();
    // Blocks the delivery of RequestSubmitted until the test swaps monitors, holding the request
    // at that point.
    monitor->set_hook([&, proceed_signal](const MonitorEvent& event) {
        if (event.type != EventType::RequestSubmitted) return;
        entered.set_value();
        proceed_signal.wait_for(kBound);
    });
    auto replacement = std::make_shared<testing::RecordingMonitor>();
    std::thread requester([&] { manager->request_resources(agent, 1, 1); });
    ASSERT_EQ(entered.get_future().wait_for(kBound), std::future_status::ready);
    manager->set_monitor(replacement);  // does not wait for the delivery in progress
    proceed.set_value();
    requester.join();
    // The old monitor finished only the delivery it had started; later events went to the
    // replacement.
    EXPECT_EQ(monitor->described(), (Strings{"RequestSubmitted 'Request submitted' a=1 r=1 q=1"}));
    EXPECT_EQ(replacement->described(), (Strings{"SafetyCheckPerformed 'Safe state found' a=1 r=1 q=1 s=1",
                                                 "RequestGranted 'Granted immediately' a=1 r=1 q=1"}));
}

TEST_F(ManagerTest, AMonitorReplacedWhileARequestWaitsIsLetGoOfBeforeTheWaitEnds) {
    add_resource(1, 1);
    const AgentId holder = add_agent();
    const AgentId waiting = add_agent();
    ASSERT_EQ(manager->request_resources(holder, 1, 1), RequestStatus::Granted);
    // Tells when its last owner lets it go.
    struct Replaced : testing::RecordingMonitor {
        std::promise<void> let_go;
        ~Replaced() override { let_go.set_value(); }
    };
    auto replaced = std::make_shared<Replaced>();
    std::future<void> let_go = replaced->let_go.get_future();
    manager->set_monitor(replaced);
    auto outcome = std::async(std::launch::async, [&] { return manager->request_resources(waiting, 1, 1, kBound); });
    ASSERT_TRUE(replaced->wait_for(EventType::RequestSubmitted));
    auto replacement = std::make_shared<testing::RecordingMonitor>();
    manager->set_monitor(replacement);
    replaced.reset();  // the manager's was the only other reference
    // Checked before the release, while the request still waits: a copy held by the waiting
    // request would keep the monitor alive until the release.
    const bool let_go_while_waiting = let_go.wait_for(kBound) == std::future_status::ready;
    manager->release_resources(holder, 1, 1);  // ends the wait either way
    EXPECT_TRUE(let_go_while_waiting) << "the waiting request kept the replaced monitor alive";
    EXPECT_EQ(outcome.get(), RequestStatus::Granted);
    EXPECT_EQ(replacement->described(),
              (Strings{"ResourcesReleased 'Resources released' a=" + std::to_string(holder) + " r=1 q=1",
                       "RequestGranted 'Granted after waiting' a=" + std::to_string(waiting) + " r=1 q=1"}));
}

}  // namespace
}  // namespace pallacorde
