// The allocation state alone: every mutation keeps the ledger what a rebuild from the registries gives (debug builds
// also check this on every read), and the declared test on the ledger gives the checker's verdict.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "../../src/manager/allocation_state.hpp"
#include "../../src/manager/dense_ledger.hpp"
#include "pallacorde/demand_estimator.hpp"
#include "pallacorde/exceptions.hpp"

namespace pallacorde {
namespace {

Resource resource(ResourceTypeId id, Units capacity) {
    return Resource(id, "r" + std::to_string(id), ResourceCategory::Custom, capacity);
}

AgentId add_agent(AllocationState& state, const ResourceUnits& maxima) {
    Agent agent(0, "agent", PRIORITY_NORMAL);
    for (const auto& [type, max] : maxima) agent.declare_max_need(type, max);
    return state.add_agent(agent);
}

// The two views agree: the ledger holds the registries' units, its rows in the checker's agent order.
::testing::AssertionResult views_in_step(AllocationState& state) {
    const SafetyCheckInput rebuilt = state.build_safety_input();
    state.ledger().verify(rebuilt);
    if (state.known_safe() && !SafetyChecker().check_safety(rebuilt).is_safe) {
        return ::testing::AssertionFailure() << "an unsafe state is known to be safe";
    }
    return ::testing::AssertionSuccess();
}

TEST(AllocationState, RegistriesAnswerAsTheManagersDo) {
    AllocationState state;
    EXPECT_TRUE(state.add_resource(resource(7, 10)));
    EXPECT_FALSE(state.add_resource(resource(7, 99)));  // the first stays
    EXPECT_EQ(state.find_resource(7)->total_capacity(), 10);
    const AgentId first = add_agent(state, {{7, 5}});
    const AgentId second = add_agent(state, {});
    EXPECT_EQ(first, 1u);
    EXPECT_EQ(second, 2u);
    EXPECT_EQ(state.allocate(first, 7, 3), 3);
    EXPECT_FALSE(state.remove_resource(7));          // units allocated
    EXPECT_FALSE(state.set_capacity(7, 2));          // below the allocated units
    EXPECT_FALSE(state.set_max_claim(first, 7, 2));  // below the holding
    EXPECT_EQ(state.remove_agent(first), std::optional<std::string>("agent"));
    EXPECT_EQ(state.remove_agent(first), std::nullopt);
    EXPECT_EQ(state.find_resource(7)->available(), 10);
    EXPECT_TRUE(state.remove_resource(7));
    EXPECT_EQ(add_agent(state, {}), 3u);  // ids are never reused
    EXPECT_TRUE(views_in_step(state));
}

TEST(AllocationState, ListsComeInAscendingId) {
    AllocationState state;
    for (const ResourceTypeId type : {7, 3, 12, 5}) state.add_resource(resource(type, 1));
    for (int i = 0; i < 6; ++i) add_agent(state, {});
    state.remove_agent(2);
    state.remove_agent(5);
    add_agent(state, {});
    std::vector<ResourceTypeId> types;
    for (const Resource* entry : state.resources_by_id()) types.push_back(entry->id());
    EXPECT_EQ(types, (std::vector<ResourceTypeId>{3, 5, 7, 12}));
    std::vector<AgentId> agents;
    for (const Agent* entry : state.agents_by_id()) agents.push_back(entry->id());
    EXPECT_EQ(agents, (std::vector<AgentId>{1, 3, 4, 6, 7}));
}

TEST(AllocationState, AReleaseGivesBackOnlyWhatTheAgentHeld) {
    AllocationState state;
    state.add_resource(resource(1, 10));
    const AgentId first = add_agent(state, {});
    const AgentId second = add_agent(state, {});
    state.allocate(first, 1, 2);
    state.allocate(second, 1, 3);
    EXPECT_EQ(state.release(first, 1, 5), 0);
    EXPECT_EQ(state.find_resource(1)->available(), 7);
    EXPECT_THROW(state.release(99, 1, 1), AgentNotFoundException);
    EXPECT_THROW(state.release(first, 99, 1), ResourceNotFoundException);
    EXPECT_THROW(state.release(first, 1, -1), InvalidRequestException);
    EXPECT_EQ(state.release_all(first, 1), std::nullopt);  // no entry of the type any more
    EXPECT_EQ(state.release_all(second, 1), std::optional<Units>(3));
    EXPECT_EQ(state.release_all(99), std::nullopt);
    EXPECT_TRUE(views_in_step(state));
}

TEST(AllocationState, AttemptsSayWhatStopsAGrant) {
    AllocationState state;
    state.add_resource(resource(1, 4));
    const AgentId first = add_agent(state, {{1, 4}});
    const AgentId second = add_agent(state, {{1, 2}});
    state.allocate(first, 1, 2);
    state.allocate(second, 1, 1);
    EXPECT_EQ(state.unavailable(first, 9, 1, false), AttemptOutcome::Vanished);
    EXPECT_EQ(state.unavailable(99, 1, 1, false), AttemptOutcome::Vanished);
    EXPECT_EQ(state.unavailable(first, 1, 2, false), AttemptOutcome::Insufficient);
    EXPECT_EQ(state.unavailable(second, 1, 1, false), std::nullopt);
    EXPECT_EQ(state.unavailable(second, 1, 1, true), std::nullopt);
    EXPECT_EQ(state.attempt_declared(first, 1, 2, false, true).outcome, AttemptOutcome::Insufficient);
    EXPECT_EQ(state.attempt_declared(first, 1, 1, false, true).outcome, AttemptOutcome::Unsafe);
    const Attempt safe = state.attempt_declared(second, 1, 1, false, true);
    EXPECT_EQ(safe.outcome, AttemptOutcome::Safe);
    EXPECT_EQ(safe.reason, "Safe state found");
    // The claim check, exact at the limits of the unit range.
    Agent huge(0, "huge", PRIORITY_NORMAL);
    huge.declare_max_need(1, std::numeric_limits<Units>::max());
    EXPECT_EQ(AllocationState::exceeded_claim(huge, 1, std::numeric_limits<Units>::max()), std::nullopt);
    EXPECT_EQ(AllocationState::exceeded_claim(state.agents().at(second), 1, 2), std::optional<Units>(2));
}

TEST(AllocationState, TheAdaptiveInputFollowsEachAgentsMode) {
    AllocationState state;
    state.add_resource(resource(1, 10));
    const AgentId declared = add_agent(state, {{1, 8}});
    const AgentId adaptive = add_agent(state, {{1, 1}});
    DemandEstimator estimator{AdaptiveConfig{}};
    estimator.set_agent_demand_mode(adaptive, DemandMode::Adaptive);
    EXPECT_EQ(state.adaptive_safety_input(estimator, 0.95).max_need.count(adaptive), 0u);  // no estimate, nothing held
    estimator.record_request(adaptive, 1, 2);
    const SafetyCheckInput input = state.adaptive_safety_input(estimator, 0.95);
    EXPECT_EQ(input.max_need.at(declared).at(1), 8);
    EXPECT_EQ(input.max_need.at(adaptive).at(1), 4);  // the cold-start headroom of one request of 2
}

// A seeded random walk over every mutation: after each, the views agree and the ledger's declared test gives the
// checker's verdict on the rebuilt input.
TEST(AllocationState, EveryMutationKeepsTheViewsInStep) {
    for (unsigned seed = 1; seed <= 20; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        AllocationState state;
        std::vector<AgentId> agents;
        for (int step = 0; step < 300; ++step) {
            const ResourceTypeId type = 1 + pick(4);
            const AgentId agent = agents.empty() ? 99 : agents[pick(static_cast<int>(agents.size()))];
            switch (pick(10)) {
                case 0:
                    state.add_resource(resource(type, 1 + pick(12)));
                    break;
                case 1:
                    state.remove_resource(type);
                    break;
                case 2:
                    state.set_capacity(type, pick(16));
                    break;
                case 3:
                    agents.push_back(add_agent(state, {{type, pick(8)}, {1 + pick(4), pick(8)}}));
                    break;
                case 4:
                    if (pick(3) == 0 && state.remove_agent(agent)) std::erase(agents, agent);
                    break;
                case 5:
                    state.set_max_claim(agent, type, pick(10));
                    break;
                case 6: {
                    const Units quantity = pick(4);
                    if (state.unavailable(agent, type, quantity, true)) break;
                    const Attempt attempt = state.attempt_declared(agent, type, quantity, true, pick(2) == 0);
                    const auto expected =
                        SafetyChecker().check_hypothetical(state.build_safety_input(), agent, type, quantity);
                    ASSERT_EQ(attempt.outcome == AttemptOutcome::Safe, expected.is_safe);
                    if (attempt.outcome == AttemptOutcome::Safe) {
                        state.allocate(agent, type, quantity);
                        state.set_known_safe(true);
                    }
                    break;
                }
                case 7:
                    if (state.find_agent(agent) && state.find_resource(type)) state.release(agent, type, pick(4));
                    break;
                case 8:
                    state.release_all(agent, type);
                    break;
                default:
                    state.release_all(agent);
                    break;
            }
            // Before the views are compared, which rebuilds a ledger left stale: is_safe reads the ledger when it
            // is current and builds an input from the registries when not.
            ASSERT_EQ(state.is_safe(), SafetyChecker().check_safety(state.build_safety_input()).is_safe);
            ASSERT_TRUE(views_in_step(state)) << "after step " << step;
        }
    }
}

// Runs of grants and releases of every length between two comparisons of the ledger with a rebuild; each attempt,
// found on the remembered agent, type and cell of the last one, gives what the checker gives on a rebuild, also after
// the remembered agent or type was removed.
TEST(AllocationState, TheLedgerFollowsRunsOfChangesOfEveryLength) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        AllocationState state;
        for (ResourceTypeId type = 1; type <= 6; ++type) state.add_resource(resource(type, 40));
        std::vector<AgentId> agents;
        for (int i = 0; i < 30; ++i) agents.push_back(add_agent(state, {{1 + pick(6), 6}, {1 + pick(6), 6}}));
        int unread = 1 + pick(600);
        for (int step = 0; step < 3000; ++step) {
            const ResourceTypeId type = 1 + pick(6);
            const AgentId agent = agents[pick(static_cast<int>(agents.size()))];
            switch (pick(20)) {
                case 0:
                    if (state.remove_agent(agent)) {
                        std::erase(agents, agent);
                        agents.push_back(add_agent(state, {{type, 6}}));
                    }
                    break;
                case 1:
                    if (state.remove_resource(type)) state.add_resource(resource(type, 40));
                    break;
                case 2:
                    state.release_all(agent, type);
                    break;
                default: {
                    if (pick(2) == 0) {
                        state.release(agent, type, pick(3));
                        break;
                    }
                    const Units quantity = pick(3);
                    if (state.unavailable(agent, type, quantity, true)) break;
                    const Attempt attempt = state.attempt_declared(agent, type, quantity, true, true);
                    const auto expected =
                        SafetyChecker().check_hypothetical(state.build_safety_input(), agent, type, quantity);
                    ASSERT_EQ(attempt.outcome == AttemptOutcome::Safe, expected.is_safe) << "step " << step;
                    ASSERT_EQ(attempt.reason.text(), expected.reason) << "step " << step;
                    if (attempt.outcome == AttemptOutcome::Safe) {
                        const Units level = state.allocate(agent, type, quantity);
                        ASSERT_EQ(level, AllocationState::holding_of(*state.find_agent(agent), type));
                        state.set_known_safe(true);
                    }
                    break;
                }
            }
            if (--unread == 0) {
                ASSERT_TRUE(views_in_step(state)) << "after step " << step;
                unread = 1 + pick(600);
            }
        }
    }
}

// The adaptive test's inputs agree when equal (the checker lists their agents by id, whatever order the maps yield).
::testing::AssertionResult same_input(const SafetyCheckInput& kept, const SafetyCheckInput& rebuilt) {
    if (kept.total != rebuilt.total || kept.available != rebuilt.available || kept.allocation != rebuilt.allocation ||
        kept.max_need != rebuilt.max_need) {
        return ::testing::AssertionFailure() << "the input on the kept estimates differs from a rebuild";
    }
    return ::testing::AssertionSuccess();
}

// A seeded random walk over every mutation and every change of the estimator, with grants made without any test
// among them (so that the state on the estimates is often unsafe), recorded in the estimator as the manager records
// them: each adaptive attempt on the kept estimates gives the full test's outcome and reason on an input rebuilt
// from the registries and the estimator, and the input on the kept estimates is that rebuild.
TEST(AllocationState, AttemptsOnKeptEstimatesAgreeWithTheFullTest) {
    constexpr double kLevel = 0.95;
    constexpr DemandMode kModes[] = {DemandMode::Static, DemandMode::Adaptive, DemandMode::Hybrid,
                                     static_cast<DemandMode>(7)};
    int attempts = 0;
    int granted = 0;
    for (unsigned seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        AdaptiveConfig config;
        config.default_demand_mode = kModes[seed % 3];
        DemandEstimator estimator(config);
        AllocationState state;
        for (ResourceTypeId type = 1; type <= 3; ++type) state.add_resource(resource(type, 10 + pick(10)));
        std::vector<AgentId> agents;
        for (int i = 0; i < 4; ++i) agents.push_back(add_agent(state, {{1 + pick(3), pick(8)}}));
        for (int step = 0; step < 400; ++step) {
            const ResourceTypeId type = 1 + pick(4);  // type 4 only once registered
            const AgentId agent = agents.empty() ? 99 : agents[pick(static_cast<int>(agents.size()))];
            const Units quantity = pick(4);
            switch (pick(20)) {
                case 0:
                    if (pick(4) == 0) state.add_resource(resource(type, 4 + pick(10)));
                    break;
                case 1:
                    if (pick(4) != 0) break;
                    // Often once every holding of it went back, and then often with one agent left holding an
                    // entry of 0 units of it (a grant of 0 leaves one; made without a test, it sets the agent aside).
                    if (pick(2) == 0) {
                        for (const AgentId holder : agents) state.release_all(holder, type);
                        if (pick(2) == 0 && !state.unavailable(agent, type, 0, false)) {
                            estimator.record_request(agent, type, 0);
                            estimator.record_allocation_level(agent, type, state.allocate(agent, type, 0));
                        }
                    }
                    state.remove_resource(type);
                    break;
                case 2:
                    state.set_capacity(type, 4 + pick(16));
                    break;
                case 3:
                    agents.push_back(add_agent(state, {{type, pick(8)}}));
                    break;
                case 4:
                    if (pick(3) == 0 && state.remove_agent(agent)) {
                        std::erase(agents, agent);
                        estimator.clear_agent(agent);
                    }
                    break;
                case 5:
                    state.set_max_claim(agent, type, pick(10));
                    break;
                case 6:
                    estimator.set_agent_demand_mode(pick(4) == 0 ? 99 : agent, kModes[pick(4)]);
                    break;
                case 7:
                    // A grant made without a test, as a declared grant is made without the adaptive one.
                    if (!state.unavailable(agent, type, quantity, false)) {
                        estimator.record_request(agent, type, quantity);
                        estimator.record_allocation_level(agent, type, state.allocate(agent, type, quantity));
                    }
                    break;
                case 8:
                case 9:
                case 10:
                    if (state.find_agent(agent) && state.find_resource(type)) {
                        estimator.record_allocation_level(agent, type, state.release(agent, type, pick(4)));
                    }
                    break;
                case 11:
                    state.release_all(agent, type);
                    break;
                default: {
                    estimator.record_request(agent, type, quantity);
                    const Attempt attempt =
                        state.attempt_estimated(estimator, agent, type, quantity, pick(2) == 0, kLevel);
                    if (attempt.outcome == AttemptOutcome::Vanished ||
                        attempt.outcome == AttemptOutcome::Insufficient) {
                        break;
                    }
                    ++attempts;
                    const SafetyCheckInput rebuilt = state.adaptive_safety_input(estimator, kLevel);
                    ASSERT_TRUE(same_input(state.estimated_safety_input(), rebuilt)) << "after step " << step;
                    const auto expected =
                        SafetyChecker().check_hypothetical_probabilistic(rebuilt, agent, type, quantity, kLevel);
                    ASSERT_EQ(attempt.outcome == AttemptOutcome::Safe, expected.is_safe) << "after step " << step;
                    ASSERT_EQ(attempt.reason, expected.reason) << "after step " << step;
                    if (attempt.outcome == AttemptOutcome::Safe && pick(4) != 0) {
                        ++granted;
                        estimator.record_allocation_level(agent, type, state.allocate(agent, type, quantity));
                    }
                    break;
                }
            }
        }
    }
    EXPECT_GT(granted * 5, attempts);  // many grants follow a grant found safe
}

}  // namespace
}  // namespace pallacorde
