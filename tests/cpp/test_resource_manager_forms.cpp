// Resource manager: batch, asynchronous and adaptive requests, demand modes and probabilistic checks.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../src/manager/manager_core.hpp"
#include "finishes_within.hpp"
#include "pallacorde/exceptions.hpp"
#include "resource_manager_fixture.hpp"

namespace pallacorde {

// Reads the demand estimator's statistics for one agent and resource type through the manager's
// core_ member. The tests use it to check that an agent leaves nothing behind, which shows up as
// an empty optional.
struct ResourceManagerTestAccess {
    static std::optional<UsageStats> demand_stats(const ResourceManager& manager, AgentId agent, ResourceTypeId type) {
        return manager.core_->demand_estimator_.get_stats(agent, type);
    }
};

namespace {

using namespace std::chrono_literals;
using testing::finishes_within;
using testing::kBound;
using testing::ManagerTest;
using testing::TightStateTest;
using Strings = std::vector<std::string>;

// ---- Batch -------------------------------------------------------------------------------------------

TEST_F(ManagerTest, BatchGrantsEveryTypeTogetherWithOneEvent) {
    // Two types of 4 units each, so both parts of the batch fit with units to spare.
    add_resource(1, 4);
    add_resource(2, 4);
    // The batch asks 3 units of type 1 against a declared 1, and units of type 2, which the agent
    // never declared.
    const AgentId agent = add_agent({{1, 1}});  // the batch does not check claims
    // The monitor is cleared so that only the batch's own events are compared below.
    monitor->clear();
    EXPECT_EQ(manager->request_resources_batch(agent, {{1, 3}, {2, 2}}), RequestStatus::Granted);
    EXPECT_EQ(manager->get_agent(agent)->current_allocation(), (ResourceUnits{{1, 3}, {2, 2}}));
    EXPECT_EQ(available(1), 1);
    EXPECT_EQ(available(2), 2);
    // One event covers both types, with no RequestSubmitted before it. a=1 is the id of the first
    // agent the fixture registers.
    EXPECT_EQ(monitor->described(), (Strings{"RequestGranted 'Batch granted' a=1"}));
}

// All or nothing: type 2 has 1 unit but the batch asks 2, so the 3 units of type 1, which are
// available, are not taken either.
TEST_F(ManagerTest, BatchWithOneTypeShortAllocatesNothingAndTimesOut) {
    add_resource(1, 4);
    add_resource(2, 1);
    const AgentId agent = add_agent();
    monitor->clear();
    // Nothing is ever released, so the wait ends at the 30ms deadline.
    EXPECT_EQ(manager->request_resources_batch(agent, {{1, 3}, {2, 2}}, 30ms), RequestStatus::TimedOut);
    EXPECT_TRUE(manager->get_agent(agent)->current_allocation().empty());
    EXPECT_EQ(monitor->described(), (Strings{"RequestTimedOut 'Batch request timed out' a=1"}));
}

TEST_F(ManagerTest, EmptyBatchJudgesTheCurrentStateAndZeroTimeoutStillMakesTheFirstAttempt) {
    add_resource(1, 4);
    const AgentId agent = add_agent();
    // An empty batch allocates nothing and is judged on the current state, which is safe, so it is
    // granted.
    EXPECT_EQ(manager->request_resources_batch(agent, {}), RequestStatus::Granted);
    // A zero timeout still makes one attempt, and 4 available units cover it.
    EXPECT_EQ(manager->request_resources_batch(agent, {{1, 1}}, 0ns), RequestStatus::Granted);
    // A negative timeout behaves like zero: one attempt, granted, which leaves 2 of the 4 units.
    EXPECT_EQ(manager->request_resources_batch(agent, {{1, 1}}, -1ms), RequestStatus::Granted);
    EXPECT_EQ(manager->request_resources_batch(agent, {{1, 3}}, 0ns), RequestStatus::TimedOut);  // 2 left
    EXPECT_EQ(available(1), 2);
    // Three grants, from the empty batch and the two single units, each reported with the same
    // text.
    EXPECT_EQ(monitor->described(EventType::RequestGranted),
              (Strings{"RequestGranted 'Batch granted' a=1", "RequestGranted 'Batch granted' a=1",
                       "RequestGranted 'Batch granted' a=1"}));
    EXPECT_EQ(monitor->described(EventType::RequestTimedOut),
              (Strings{"RequestTimedOut 'Batch request timed out' a=1"}));
    // An unknown agent id is rejected with an exception rather than a status.
    EXPECT_THROW(manager->request_resources_batch(99, {{1, 1}}), AgentNotFoundException);
    // Type 7 is not registered. The whole batch is refused even though its type-1 part could be
    // served.
    EXPECT_THROW(manager->request_resources_batch(agent, {{1, 1}, {7, 1}}), ResourceNotFoundException);
}

// Both agents claim 4 of each type. After the holder's 2 of type 1 and the asker's batch, type 1
// would have 0 left while each agent still needs 2 of it.
TEST_F(ManagerTest, UnsafeBatchIsDeniedWhileNotRunning) {
    add_resource(1, 4);
    add_resource(2, 4);
    const AgentId holder = add_agent({{1, 4}, {2, 4}});
    const AgentId asker = add_agent({{1, 4}, {2, 4}});
    // The holder takes 2 of type 1, leaving 2 of type 1 and all 4 of type 2.
    ASSERT_EQ(manager->request_resources(holder, 1, 2), RequestStatus::Granted);
    monitor->clear();
    // Each type has the units, but afterwards neither agent could finish.
    EXPECT_EQ(manager->request_resources_batch(asker, {{1, 2}, {2, 1}}), RequestStatus::Denied);
    // With the manager not started, an unsafe batch is denied at once rather than left waiting.
    // a=2 is the asker.
    EXPECT_EQ(monitor->described(), (Strings{"RequestDenied 'Batch unsafe and no processor running' a=2"}));
    EXPECT_TRUE(manager->get_agent(asker)->current_allocation().empty());
}

TEST_F(ManagerTest, BatchWaitsForAReleaseWhileRunning) {
    add_resource(1, 2);
    add_resource(2, 2);
    const AgentId holder = add_agent();
    const AgentId asker = add_agent();
    // The holder takes both units of type 2, so the batch's single unit of type 2 is short until
    // the release below.
    ASSERT_EQ(manager->request_resources(holder, 2, 2), RequestStatus::Granted);
    manager->start();
    // kBound caps the wait, so a release that never wakes the batch fails the check instead of
    // hanging the run.
    auto batch = std::async(std::launch::async, [&] {
        return manager->request_resources_batch(asker, {{1, 2}, {2, 1}}, kBound);
    });
    // The release may land before the batch's first attempt or while it waits. Either way the
    // batch ends up granted.
    manager->release_resources(holder, 2, 2);
    EXPECT_EQ(batch.get(), RequestStatus::Granted);
    EXPECT_EQ(manager->get_agent(asker)->current_allocation(), (ResourceUnits{{1, 2}, {2, 1}}));
}

TEST_F(ManagerTest, TypeRemovedWhileABatchStartsRefusesItOrKeepsItWaitingWithNothingAllocated) {
    add_resource(1, 1);
    const AgentId holder = add_agent();
    const AgentId agent = add_agent();
    manager->start();
    // The batch waits for the held unit of type 1; type 2 is removed and then type 1 released. The removal races
    // with the validation: when it comes first the batch is refused, otherwise the missing type keeps it waiting
    // until its deadline. Either way nothing is allocated to it.
    for (int attempt = 0; attempt < 50; ++attempt) {
        // Each round the holder takes the only unit of type 1 again, after the previous round left
        // it available.
        ASSERT_EQ(manager->request_resources(holder, 1, 1), RequestStatus::Granted);
        // Type 2 has capacity 0 and the batch asks 0 of it, so only the type's existence matters,
        // not its units.
        manager->register_resource(Resource(2, "brief", ResourceCategory::Custom, 0));
        // The promise only shows that the thread is about to make the call. The removal below can
        // still land before or after the batch validates its types.
        std::promise<void> calling;
        auto batch = std::async(std::launch::async, [&] {
            calling.set_value();
            return manager->request_resources_batch(agent, {{1, 1}, {2, 0}}, 50ms);
        });
        calling.get_future().wait();
        // The removal succeeds because type 2 was registered at the start of this round.
        ASSERT_TRUE(manager->unregister_resource(2));
        // Freeing the unit of type 1 leaves the missing type 2 as the only thing that can stop the
        // batch.
        manager->release_resources(holder, 1, 1);
        // Both outcomes are accepted: a TimedOut status, or ResourceNotFoundException rethrown by
        // get().
        try {
            EXPECT_EQ(batch.get(), RequestStatus::TimedOut);
        } catch (const ResourceNotFoundException&) {
        }
        // Capacity 1 is all available again, which shows the batch kept nothing of type 1.
        EXPECT_EQ(available(1), 1);
        EXPECT_EQ(held(agent, 1), 0);
    }
}

// ---- Asynchronous ------------------------------------------------------------------------------------

TEST_F(ManagerTest, AsyncRequestDeliversItsStatusAndItsExceptionsThroughTheFuture) {
    add_resource(1, 4);
    const AgentId agent = add_agent({{1, 2}});
    // All three calls return futures at once. Validation errors are not thrown here but stored for
    // get().
    auto granted = manager->request_resources_async(agent, 1, 2);
    auto unknown = manager->request_resources_async(99, 1, 1);
    auto over_claim = manager->request_resources_async(agent, 1, 3);
    EXPECT_EQ(granted.get(), RequestStatus::Granted);
    // The stored exception is rethrown when the future is read.
    EXPECT_THROW(unknown.get(), AgentNotFoundException);
    EXPECT_THROW(over_claim.get(), MaxClaimExceededException);
    // Only the granted request changed the allocation.
    EXPECT_EQ(held(agent, 1), 2);
}

TEST_F(ManagerTest, AsyncRequestWaitsForAReleaseOnItsOwnThread) {
    add_resource(1, 1);
    const AgentId holder = add_agent();
    const AgentId waiter = add_agent();
    ASSERT_EQ(manager->request_resources(holder, 1, 1), RequestStatus::Granted);
    auto future = manager->request_resources_async(waiter, 1, 1, kBound);
    // Two submissions are awaited, the holder's and the waiter's, so the release comes only after
    // the asynchronous request has started.
    ASSERT_TRUE(monitor->wait_for(EventType::RequestSubmitted, 2));
    manager->release_resources(holder, 1, 1);
    EXPECT_EQ(future.get(), RequestStatus::Granted);
}

// A monitor lets go of an asynchronous request's future on the request's own thread, at its RequestSubmitted: nothing
// waits for itself there, the request goes on to its end, and the manager's destructor still waits for it.
class FutureLetGoOnItsOwnThreadTest : public ManagerTest {
protected:
    // Starts the request and hands its future to the monitor, which destroys it; true once it has, within the bound.
    bool let_go_on_its_thread(AgentId agent, Duration timeout) {
        // State shared between the test thread and the monitor hook. handed carries the request's
        // future to the hook, and dropped tells the test the hook has destroyed it.
        struct Handover {
            std::promise<std::future<RequestStatus>> handed;
            std::future<std::future<RequestStatus>> to_drop = handed.get_future();
            std::promise<void> dropped;
        };
        // The hook holds its own shared_ptr copy, so the handover stays valid even if the hook
        // runs after this method has returned.
        const auto handover = std::make_shared<Handover>();
        std::future<void> dropped = handover->dropped.get_future();
        monitor->set_hook([handover](const MonitorEvent& event) {
            if (event.type != EventType::RequestSubmitted) return;
            // The wait is bounded, so a handover that never arrives cannot block the request's
            // thread forever.
            if (handover->to_drop.wait_for(kBound) != std::future_status::ready) return;
            static_cast<void>(handover->to_drop.get());  // the future's last reference, destroyed here
            handover->dropped.set_value();
        });
        // The test keeps no copy of the returned future, so the one inside handover is its last
        // reference.
        handover->handed.set_value(manager->request_resources_async(agent, 1, 1, timeout));
        const bool let_go = dropped.wait_for(kBound) == std::future_status::ready;
        // The hook is cleared before any later RequestSubmitted. Otherwise it would call wait_for
        // on to_drop, which has no shared state once get() has taken it.
        monitor->set_hook({});
        return let_go;
    }
};

TEST_F(FutureLetGoOnItsOwnThreadTest, TheRequestGoesOnToItsEnd) {
    add_resource(1, 1);
    const AgentId agent = add_agent();
    // The agent releases the only unit at the end of each round, so the next round can be granted
    // again.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        monitor->clear();
        ASSERT_TRUE(let_go_on_its_thread(agent, kBound));
        // A grant reported after the future was destroyed shows the request went on to its end.
        ASSERT_TRUE(monitor->wait_for(EventType::RequestGranted));
        EXPECT_EQ(held(agent, 1), 1);
        manager->release_resources(agent, 1, 1);
    }
}

TEST_F(FutureLetGoOnItsOwnThreadTest, TheManagersDestructorStillWaitsForTheRequest) {
    add_resource(1, 1);
    // The first agent takes the only unit. The second agent's request therefore waits until its
    // 50ms deadline.
    ASSERT_EQ(manager->request_resources(add_agent(), 1, 1), RequestStatus::Granted);
    // The request waits for the unit, its future gone, until its deadline.
    ASSERT_TRUE(let_go_on_its_thread(add_agent(), 50ms));
    // Destroying the manager must return within the bound, after the abandoned request has timed
    // out.
    EXPECT_TRUE(finishes_within(kBound, [this] { manager.reset(); }));
    // Exactly one timeout shows the request ended on its own deadline and was not cut short.
    EXPECT_EQ(monitor->count(EventType::RequestTimedOut), 1U);
}

TEST_F(TightStateTest, DestroyingTheManagerEndsWaitingAsyncRequestsFirst) {
    manager->start();
    std::vector<std::future<RequestStatus>> futures;
    // Four requests of the fixture's first agent, each given the long bound so that only the
    // destructor can end them.
    for (int i = 0; i < 4; ++i) futures.push_back(manager->request_resources_async(first, 1, 1, kBound));
    // Four unsafe reports mean every request has been judged at least once and is now waiting.
    ASSERT_TRUE(monitor->wait_for(EventType::UnsafeStateDetected, 4));
    // Stopping denies the unsafe waiters at their next attempt; the destructor returns once all have ended.
    EXPECT_TRUE(finishes_within(kBound, [&] { manager.reset(); }));
    for (auto& future : futures) {
        // The destructor waited for each request to end, outcome stored.
        ASSERT_EQ(future.wait_for(0ms), std::future_status::ready);
        EXPECT_EQ(future.get(), RequestStatus::Denied);
    }
}

// Requests that lack units, as opposed to requests judged unsafe, are not denied by stopping. The
// destructor waits out their deadlines.
TEST_F(ManagerTest, DestroyingTheManagerWaitsForAsyncRequestsShortOfUnits) {
    add_resource(1, 1);
    ASSERT_EQ(manager->request_resources(add_agent(), 1, 1), RequestStatus::Granted);
    std::vector<std::future<RequestStatus>> waiting;
    // Each new agent asks for the unit already held, with a 30ms deadline. None can be granted.
    for (int i = 0; i < 3; ++i) waiting.push_back(manager->request_resources_async(add_agent(), 1, 1, 30ms));
    EXPECT_TRUE(finishes_within(kBound, [&] { manager.reset(); }));
    for (auto& request : waiting) {
        ASSERT_EQ(request.wait_for(0ms), std::future_status::ready);
        // Each request reached its own deadline before the destructor returned, so each reports
        // TimedOut.
        EXPECT_EQ(request.get(), RequestStatus::TimedOut);
    }
}

// ---- Claims of the forms that check them ---------------------------------------------------------------

// The single-type forms that check the agent's declared maximum, each started on a thread of its own.
struct ClaimCheckingForm {
    // The name is used only in SCOPED_TRACE, to tell the forms apart in failure output.
    const char* name;
    // Starts one single-type request and returns its future. The timeout is passed through
    // unchanged.
    std::function<std::future<RequestStatus>(ResourceManager&, AgentId, ResourceTypeId, Units, Duration)> start;
};

// The table is built once, on first use, and shared by both claim checks below.
const std::vector<ClaimCheckingForm>& claim_checking_forms() {
    static const std::vector<ClaimCheckingForm> forms{
        {"blocking",
         [](ResourceManager& m, AgentId a, ResourceTypeId r, Units q, Duration t) {
             // The manager is captured by reference. Each caller declares the future after its
             // manager, and a std::async future's destructor blocks until the call returns, so the
             // manager outlives the call.
             return std::async(std::launch::async, [&m, a, r, q, t] { return m.request_resources(a, r, q, t); });
         }},
        {"asynchronous", [](ResourceManager& m, AgentId a, ResourceTypeId r, Units q,
                            Duration t) { return m.request_resources_async(a, r, q, t); }},
        {"adaptive in Static mode",
         [](ResourceManager& m, AgentId a, ResourceTypeId r, Units q, Duration t) {
             // The agent stays in the default Static mode, so this form checks the declared claim
             // like the others.
             return std::async(std::launch::async,
                               [&m, a, r, q, t] { return m.request_resources_adaptive(a, r, q, t); });
         }},
    };
    return forms;
}

// Capacity 10 of type 1, of which another agent holds 6; the asking agent declares at most 5 and asks 5, which
// waits for units. Meanwhile it is granted 2 more, and the other agent releases everything: the waiting request
// would now take it to 7, so it goes on waiting until it times out, or until the agent gives back its 2.
TEST(ManagerClaims, WaitingRequestIsNeverGrantedPastTheDeclaredMaximum) {
    // Three forms times two endings, each on a fresh manager so that no state carries over between
    // cases.
    for (const auto& form : claim_checking_forms()) {
        for (const bool gives_back : {false, true}) {
            SCOPED_TRACE(std::string(form.name) + (gives_back ? ", gives back in time" : ", times out"));
            ResourceManager manager(testing::fast_config());
            const auto monitor = std::make_shared<testing::RecordingMonitor>();
            manager.set_monitor(monitor);
            manager.register_resource(Resource(1, "one", ResourceCategory::Custom, 10));
            Agent declaring(0, "asking", PRIORITY_NORMAL);
            declaring.declare_max_need(1, 5);
            const AgentId asking = manager.register_agent(declaring);
            const AgentId other = manager.register_agent(Agent(0, "other", PRIORITY_NORMAL));
            // The other agent holds 6 of 10, leaving 4, one short of the 5 asked.
            ASSERT_EQ(manager.request_resources(other, 1, 6), RequestStatus::Granted);
            monitor->clear();
            // 100ms when the request should time out. The long bound when the give-back should let
            // it through.
            auto waiting = form.start(manager, asking, 1, 5, gives_back ? Duration(kBound) : Duration(100ms));
            // The waiting request must have started before the grant of 2 changes its headroom.
            ASSERT_TRUE(monitor->wait_for(EventType::RequestSubmitted));
            // This raises the agent's holding to 2, so the waiting 5 would make 7 against a
            // maximum of 5.
            ASSERT_EQ(manager.request_resources(asking, 1, 2), RequestStatus::Granted);
            // All 10 units are now free, so only the claim keeps the waiter from being granted.
            manager.release_resources(other, 1, 6);
            // Back to 0 held, 0 + 5 = 5 fits the maximum exactly.
            if (gives_back) manager.release_resources(asking, 1, 2);
            ASSERT_EQ(waiting.wait_for(kBound), std::future_status::ready);
            EXPECT_EQ(waiting.get(), gives_back ? RequestStatus::Granted : RequestStatus::TimedOut);
            // 5 when the waiter was granted after the give-back, or just the 2 from the direct
            // grant when it timed out.
            EXPECT_EQ(manager.get_agent(asking)->current_allocation(), (ResourceUnits{{1, gives_back ? 5 : 2}}));
            EXPECT_EQ(monitor->count(EventType::RequestTimedOut), gives_back ? 0u : 1u);
        }
    }
}

TEST(ManagerClaims, ClaimAtTheLimitOfTheUnitsIsComparedExactly) {
    // The largest value of Units, used both as capacity and as claims, to probe overflow at the
    // top of the range.
    constexpr Units kMax = std::numeric_limits<Units>::max();
    struct Case {
        Units maximum;
        Units held;  // taken by a batch, which checks no claim
        Units quantity;
        bool exceeded;
    };
    // Worked sums: held 1 plus quantity kMax passes the top of the range, while 1 + (kMax − 1)
    // equals the maximum and is allowed. kMax exceeds kMax − 1 with nothing held. For a maximum of
    // min + 1 with 2 held, maximum minus held falls below min, so even a quantity of 0 is refused.
    const std::vector<Case> cases{
        {kMax, 1, kMax, true},                                // a saturated sum would equal the maximum
        {kMax, 1, kMax - 1, false},                           // exactly the maximum
        {kMax - 1, 0, kMax, true},                            //
        {std::numeric_limits<Units>::min() + 1, 2, 0, true},  // the headroom lies below the range
    };
    for (const auto& form : claim_checking_forms()) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(form.name) + ", maximum " + std::to_string(c.maximum) + ", held " +
                         std::to_string(c.held) + ", quantity " + std::to_string(c.quantity));
            ResourceManager manager(testing::fast_config());
            // Capacity kMax, so the capacity check never decides any case.
            manager.register_resource(Resource(1, "huge", ResourceCategory::Custom, kMax));
            Agent declaring(0, "agent", PRIORITY_NORMAL);
            declaring.declare_max_need(1, c.maximum);
            const AgentId agent = manager.register_agent(declaring);
            // The holding is taken by a batch, which checks no claim, so it can already exceed a
            // tiny maximum, as in the last case.
            ASSERT_EQ(manager.request_resources_batch(agent, {{1, c.held}}), RequestStatus::Granted);
            // A zero duration gives a single attempt, so a permitted request is granted at once
            // against the huge capacity.
            auto request = form.start(manager, agent, 1, c.quantity, Duration(0));
            ASSERT_EQ(request.wait_for(kBound), std::future_status::ready);
            if (!c.exceeded) {
                EXPECT_EQ(request.get(), RequestStatus::Granted);
                continue;
            }
            try {
                request.get();
                ADD_FAILURE() << "expected MaxClaimExceededException";
            } catch (const MaxClaimExceededException& e) {
                // The message names the quantity and the declared maximum, not their sum with the
                // holding. Agent 1 is the only agent registered.
                EXPECT_EQ(std::string(e.what()), "Agent 1 requested " + std::to_string(c.quantity) +
                                                     " of resource 1 but max claim is " + std::to_string(c.maximum));
            }
        }
    }
}

// ---- Adaptive ----------------------------------------------------------------------------------------

TEST_F(ManagerTest, AdaptiveRequestWithoutHistoryUsesTheColdStartEstimate) {
    add_resource(1, 10);
    const AgentId agent = add_agent();
    // Adaptive mode with no recorded history for this agent.
    manager->set_agent_demand_mode(agent, DemandMode::Adaptive);
    monitor->clear();
    EXPECT_EQ(manager->request_resources_adaptive(agent, 1, 2), RequestStatus::Granted);
    // s=1 marks a safe result here, and s=0 the unsafe one further below.
    EXPECT_EQ(monitor->described(), (Strings{"RequestSubmitted 'Adaptive request submitted' a=1 r=1 q=2",
                                             "ProbabilisticSafetyCheck 'Safe state found' a=1 r=1 q=2 s=1",
                                             "RequestGranted 'Adaptive request granted immediately' a=1 r=1 q=2"}));
    // One recorded request of 2 estimates 2.0 x 2 = 4.
    EXPECT_EQ(manager->check_safety_probabilistic().estimated_max_needs.at(agent), (ResourceUnits{{1, 4}}));
}

TEST_F(ManagerTest, AdaptiveValidationChecksCapacityFirstAndClaimsOnlyInStaticMode) {
    add_resource(1, 10);
    const AgentId agent = add_agent({{1, 1}});
    // Static mode: the claim of 1 is checked, so asking 5 is refused.
    EXPECT_THROW(manager->request_resources_adaptive(agent, 1, 5), MaxClaimExceededException);  // Static
    // 11 breaks both the claim and the capacity of 10. The adaptive form reports capacity, so it
    // checks capacity first.
    EXPECT_THROW(manager->request_resources_adaptive(agent, 1, 11), ResourceCapacityExceededException);
    // The blocking form reports the claim for the same request, so its order is the reverse.
    EXPECT_THROW(manager->request_resources(agent, 1, 11), MaxClaimExceededException);  // the blocking order
    EXPECT_THROW(manager->request_resources_adaptive(99, 1, 1), AgentNotFoundException);
    EXPECT_THROW(manager->request_resources_adaptive(agent, 9, 1), ResourceNotFoundException);
    // Every non-Static mode, including the unnamed value 7, still checks capacity.
    for (const auto mode : {DemandMode::Adaptive, DemandMode::Hybrid, static_cast<DemandMode>(7)}) {
        manager->set_agent_demand_mode(agent, mode);
        EXPECT_THROW(manager->request_resources_adaptive(agent, 1, 11), ResourceCapacityExceededException);
    }
    monitor->clear();
    // The last mode set is 7, which skips the claim of 1, so 5 are granted.
    EXPECT_EQ(manager->request_resources_adaptive(agent, 1, 5), RequestStatus::Granted);  // mode 7: exempt
    EXPECT_EQ(held(agent, 1), 5);
}

TEST_F(ManagerTest, DemandModeChangesAreStoredForAnyIdAndNamed) {
    // Id 42 is never registered. The change is still reported, and mode values without a name,
    // such as 7 and −1, are called Unknown.
    manager->set_agent_demand_mode(42, DemandMode::Hybrid);
    manager->set_agent_demand_mode(42, DemandMode::Static);
    manager->set_agent_demand_mode(42, DemandMode::Adaptive);
    manager->set_agent_demand_mode(42, static_cast<DemandMode>(7));
    manager->set_agent_demand_mode(42, static_cast<DemandMode>(-1));
    EXPECT_EQ(monitor->described(), (Strings{"AdaptiveDemandModeChanged 'Demand mode changed to Hybrid' a=42",
                                             "AdaptiveDemandModeChanged 'Demand mode changed to Static' a=42",
                                             "AdaptiveDemandModeChanged 'Demand mode changed to Adaptive' a=42",
                                             "AdaptiveDemandModeChanged 'Demand mode changed to Unknown' a=42",
                                             "AdaptiveDemandModeChanged 'Demand mode changed to Unknown' a=42"}));
}

// The maxima each mode feeds to the safety test, read back from a probabilistic check. Every estimate here
// comes from a single recorded request of q units (2.0 x q); holdings without statistics come from batches.
TEST_F(ManagerTest, EachDemandModeChoosesItsMaxima) {
    // Four types of 100 units each, so no request is ever short of units.
    for (ResourceTypeId type = 1; type <= 4; ++type) add_resource(type, 100);
    // Type 3 is left undeclared, and type 4 is declared at 1 but will hold 3.
    const ResourceUnits declared{{1, 8}, {2, 3}, {4, 1}};
    const AgentId fixed = add_agent(declared);
    const AgentId adaptive = add_agent(declared);
    const AgentId fresh = add_agent(declared);
    const AgentId hybrid = add_agent(declared);
    const AgentId unknown_mode = add_agent(declared);
    manager->set_agent_demand_mode(adaptive, DemandMode::Adaptive);
    manager->set_agent_demand_mode(fresh, DemandMode::Adaptive);
    manager->set_agent_demand_mode(hybrid, DemandMode::Hybrid);
    manager->set_agent_demand_mode(unknown_mode, static_cast<DemandMode>(7));
    // fresh is left out here. It only takes a batch of type 2 below, so it has no recorded
    // requests.
    for (const AgentId agent : {fixed, adaptive, hybrid, unknown_mode}) {
        // Zero timeouts are enough, since 100 units always cover these small requests.
        ASSERT_EQ(manager->request_resources_adaptive(agent, 1, 1, 0ns), RequestStatus::Granted);  // estimate 2
        ASSERT_EQ(manager->request_resources_adaptive(agent, 3, 2, 0ns), RequestStatus::Granted);  // estimate 4
        ASSERT_EQ(manager->request_resources_batch(agent, {{4, 3}}), RequestStatus::Granted);      // held 3
    }
    ASSERT_EQ(manager->request_resources_batch(fresh, {{2, 1}}), RequestStatus::Granted);

    // The requested level 0.9 is passed back unchanged in the result.
    const auto result = manager->check_safety_probabilistic(0.9);
    EXPECT_TRUE(result.is_safe);
    EXPECT_DOUBLE_EQ(result.confidence_level, 0.9);
    const auto& max_need = result.estimated_max_needs;
    // The Static agent's type-4 maximum stays at 1 even though it holds 3.
    EXPECT_EQ(max_need.at(fixed), declared);                                    // Static: declared only
    // The declared maxima are ignored entirely. Type 2 has no estimate and no holding, so it is
    // absent.
    EXPECT_EQ(max_need.at(adaptive), (ResourceUnits{{1, 2}, {3, 4}, {4, 3}}));  // estimates, raised to holdings
    EXPECT_EQ(max_need.at(fresh), (ResourceUnits{{2, 1}}));                     // no estimates: the holding
    // Hybrid: min(8, 2) = 2; 3 declared, not estimated; 4 estimated only; 1 declared but 3 held.
    const ResourceUnits hybrid_maxima{{1, 2}, {2, 3}, {3, 4}, {4, 3}};
    EXPECT_EQ(max_need.at(hybrid), hybrid_maxima);
    // The unnamed mode 7 yields the same maxima as Hybrid.
    EXPECT_EQ(max_need.at(unknown_mode), hybrid_maxima);

    // An Adaptive agent with neither estimates nor holdings has no maxima at all.
    const AgentId idle = add_agent(declared);
    manager->set_agent_demand_mode(idle, DemandMode::Adaptive);
    EXPECT_FALSE(manager->check_safety_probabilistic().estimated_max_needs.contains(idle));
}

TEST(ManagerAdaptive, ProbabilisticCheckOfAnEmptyManager) {
    // A plain Config, not the fast one, with only the default confidence level changed.
    Config config;
    config.adaptive.default_confidence_level = 0.8;
    ResourceManager manager(config);
    const auto explicit_level = manager.check_safety_probabilistic(0.99);
    EXPECT_TRUE(explicit_level.is_safe);
    EXPECT_EQ(explicit_level.reason, "No agents in the system");
    EXPECT_DOUBLE_EQ(explicit_level.confidence_level, 0.99);
    // With no agents, max_safe_confidence equals the level that was asked for.
    EXPECT_DOUBLE_EQ(explicit_level.max_safe_confidence, 0.99);
    // Without an argument, the configured default 0.8 is used.
    EXPECT_DOUBLE_EQ(manager.check_safety_probabilistic().confidence_level, 0.8);
}

// Capacity 10. The first agent holds 4 and the second 2, both now declaring 10: by the declared maxima nobody
// can finish. The first agent's history (requests of 4 and 1, a peak of 4) estimates it at 5 or so.
class AdaptiveScenarioTest : public ManagerTest {
protected:
    void SetUp() override {
        add_resource(1, 10);
        first = add_agent({{1, 4}});
        second = add_agent({{1, 2}});
        // The holdings are taken while the claims are still 4 and 2. With claims of 10 from the
        // start, the second grant would leave 4 free against needs of 6 and 8, and be unsafe.
        ASSERT_EQ(manager->request_resources(first, 1, 4), RequestStatus::Granted);
        ASSERT_EQ(manager->request_resources(second, 1, 2), RequestStatus::Granted);
        // After raising the claims, 4 units are free, while the first agent needs 6 and the second
        // 8.
        ASSERT_TRUE(manager->update_agent_max_claim(first, 1, 10));
        ASSERT_TRUE(manager->update_agent_max_claim(second, 1, 10));
        monitor->clear();
    }
    AgentId first = 0;
    AgentId second = 0;
};

TEST_F(AdaptiveScenarioTest, EstimatesLetThroughWhatDeclaredMaximaRefuse) {
    // By declared maxima the state stays unsafe. The manager is not started, so the request is
    // denied.
    EXPECT_EQ(manager->request_resources(first, 1, 1), RequestStatus::Denied);
    manager->set_agent_demand_mode(first, DemandMode::Adaptive);
    // After the grant, the first agent holds 5 with 3 free. It can finish if its estimate is at
    // most 8, and its release leaves 8, exactly what the Static second agent still needs.
    EXPECT_EQ(manager->request_resources_adaptive(first, 1, 1), RequestStatus::Granted);
    EXPECT_EQ(held(first, 1), 5);
}

TEST_F(TightStateTest, UnsafeAdaptiveRequestWaitsWhileRunningAndIsGrantedAfterARelease) {
    // Static agents keep their declared maxima in the adaptive test too.
    manager->start();
    monitor->clear();
    // The unit is released only after the request has reported an unsafe state, so the request
    // must wait and then be granted.
    std::thread releaser([&] {
        if (monitor->wait_for(EventType::UnsafeStateDetected)) manager->release_resources(second, 1, 1);
    });
    EXPECT_EQ(manager->request_resources_adaptive(first, 1, 1, kBound), RequestStatus::Granted);
    releaser.join();
    EXPECT_EQ(monitor->described(EventType::UnsafeStateDetected),
              (Strings{"UnsafeStateDetected 'Adaptive: would create unsafe state' a=1 r=1"}));
    // Only one probabilistic check event appears, even though the request was judged again after
    // the release.
    EXPECT_EQ(monitor->count(EventType::ProbabilisticSafetyCheck), 1u);
    EXPECT_EQ(monitor->described(EventType::RequestGranted),
              (Strings{"RequestGranted 'Adaptive request granted after waiting' a=1 r=1 q=1"}));
}

TEST_F(ManagerTest, EstimatesRefuseWhatDeclaredMaximaLetThrough) {
    add_resource(1, 10);
    const AgentId learner = add_agent({{1, 2}});
    const AgentId steady = add_agent({{1, 10}});
    // steady holds 5 of 10 and still needs 5 by its declared 10.
    ASSERT_EQ(manager->request_resources(steady, 1, 5), RequestStatus::Granted);
    manager->set_agent_demand_mode(learner, DemandMode::Adaptive);
    // A request of 8 that could not be served still teaches the estimator: estimates now exceed the capacity.
    ASSERT_EQ(manager->request_resources_adaptive(learner, 1, 8, 0ns), RequestStatus::TimedOut);
    monitor->clear();
    EXPECT_EQ(manager->request_resources_adaptive(learner, 1, 1), RequestStatus::Denied);
    const auto events = monitor->described();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0], "RequestSubmitted 'Adaptive request submitted' a=1 r=1 q=1");
    // Only the prefix is compared, because the agent list inside the message is not fixed here.
    EXPECT_EQ(events[1].rfind("ProbabilisticSafetyCheck 'Unsafe state: agents [", 0), 0u) << events[1];
    EXPECT_NE(events[1].find("' a=1 r=1 q=1 s=0"), std::string::npos) << events[1];
    EXPECT_EQ(events[2], "UnsafeStateDetected 'Adaptive: would create unsafe state' a=1 r=1");
    EXPECT_EQ(events[3], "RequestDenied 'Adaptive: unsafe state and no processor running' a=1 r=1 q=1");
    // The blocking form judges by the declared maximum of 2, not the estimate, so 1 unit is
    // granted.
    EXPECT_EQ(manager->request_resources(learner, 1, 1), RequestStatus::Granted);  // declared maximum 2
}

TEST_F(AdaptiveScenarioTest, AdaptiveRequestTimesOutAndWaitsLikeTheBlockingOne) {
    manager->set_agent_demand_mode(first, DemandMode::Adaptive);
    // The second agent holds 2 under a claim of 10, so 2 + 5 passes, but only 4 units are free.
    EXPECT_EQ(manager->request_resources_adaptive(second, 1, 5, 20ms), RequestStatus::TimedOut);  // 4 available
    EXPECT_EQ(monitor->described(EventType::RequestTimedOut),
              (Strings{"RequestTimedOut 'Adaptive request timed out' a=2 r=1 q=5"}));

    std::thread releaser([&] {
        // The count includes the timed-out request's submission, so two submissions mean the
        // second request has started before the 4 units are released.
        if (monitor->wait_for(EventType::RequestSubmitted, 2)) manager->release_resources(first, 1, 4);
    });
    // After the release, 8 units are free, and 2 + 8 = 10 meets the second agent's claim exactly.
    EXPECT_EQ(manager->request_resources_adaptive(second, 1, 8, kBound), RequestStatus::Granted);
    releaser.join();
    EXPECT_EQ(held(second, 1), 10);
}

// Nothing of a deregistered agent stays in the demand estimator, also when a request records its size or its
// allocation level after the deregistration cleared the agent's statistics.
TEST_F(ManagerTest, ADeregisteredAgentLeavesNoDemandStatistics) {
    add_resource(1, 10);
    const AgentId agent = add_agent({{1, 5}});
    // Deregistration runs inside the request, at its submission, before the request can record
    // anything.
    monitor->set_hook([&](const MonitorEvent& event) {
        if (event.type == EventType::RequestSubmitted) manager->deregister_agent(agent);
    });
    // An agent removed mid-request yields a Denied status rather than an exception.
    EXPECT_EQ(manager->request_resources(agent, 1, 2), RequestStatus::Denied);
    // The request's later recording must not bring back statistics that the deregistration
    // cleared.
    EXPECT_EQ(ResourceManagerTestAccess::demand_stats(*manager, agent, 1), std::nullopt);
}

TEST(ManagerDemand, AGrantOrReleaseRacingTheDeregistrationLeavesNoDemandStatistics) {
    // Default configuration, with 1000 units so that the single-unit requests are never short.
    ResourceManager manager;
    manager.register_resource(Resource(1, "r", ResourceCategory::Custom, 1000));
    for (int round = 0; round < 200; ++round) {
        const AgentId agent = manager.register_agent(Agent(0, "agent", PRIORITY_NORMAL));
        std::thread requester([&] {
            for (int i = 0; i < 20; ++i) {
                try {
                    // A zero timeout gives one attempt. Any status other than Granted ends the
                    // loop.
                    if (manager.request_resources(agent, 1, 1, 0ms) != RequestStatus::Granted) return;
                    manager.release_resources(agent, 1, 1);
                } catch (const PallacordeException&) {
                    // The exception comes from either call once the agent is gone, so the thread
                    // simply stops.
                    return;  // deregistered between the two
                }
            }
        });
        // Deregistration races the requester's grants and releases, landing at any point between
        // them.
        manager.deregister_agent(agent);
        requester.join();
        // Whatever the interleaving, no statistics for the agent may remain once both sides are
        // done.
        ASSERT_EQ(ResourceManagerTestAccess::demand_stats(manager, agent, 1), std::nullopt) << "round " << round;
    }
}

}  // namespace
}  // namespace pallacorde
