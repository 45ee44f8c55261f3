#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

#include "pallacorde/safety_checker.hpp"

using namespace pallacorde;

namespace {

SafetyCheckInput make_input(ResourceUnits total, ResourceUnits available, AgentResourceUnits allocation,
                            AgentResourceUnits max_need) {
    return SafetyCheckInput{std::move(total), std::move(available), std::move(allocation), std::move(max_need)};
}

Units lookup(const AgentResourceUnits& units, AgentId agent, ResourceTypeId resource) {
    const auto a = units.find(agent);
    if (a == units.end()) return 0;
    const auto r = a->second.find(resource);
    return r == a->second.end() ? 0 : r->second;
}

Units lookup(const ResourceUnits& units, ResourceTypeId resource) {
    const auto r = units.find(resource);
    return r == units.end() ? 0 : r->second;
}

std::vector<ResourceTypeId> listed_resources(const SafetyCheckInput& input) {
    std::set<ResourceTypeId> ids;
    for (const auto& [r, u] : input.total) ids.insert(r);
    for (const auto& [r, u] : input.available) ids.insert(r);
    return {ids.begin(), ids.end()};
}

// A deliberately plain Banker's test over the maps, for differential testing.
struct ReferenceVerdict {
    bool safe = false;
    std::set<AgentId> unfinished;
};

ReferenceVerdict reference_check(const SafetyCheckInput& input) {
    std::vector<AgentId> agents;
    for (const auto& [a, u] : input.max_need) agents.push_back(a);
    for (const auto& [a, u] : input.allocation)
        if (!input.max_need.contains(a)) agents.push_back(a);
    const auto resources = listed_resources(input);
    ResourceUnits work;
    for (const auto r : resources) work[r] = lookup(input.available, r);
    std::set<AgentId> unfinished(agents.begin(), agents.end());
    bool progressed = true;
    while (progressed) {
        progressed = false;
        for (const auto a : agents) {
            if (!unfinished.contains(a)) continue;
            const bool fits = std::all_of(resources.begin(), resources.end(), [&](ResourceTypeId r) {
                return lookup(input.max_need, a, r) - lookup(input.allocation, a, r) <= work[r];
            });
            if (!fits) continue;
            for (const auto r : resources) work[r] += lookup(input.allocation, a, r);
            unfinished.erase(a);
            progressed = true;
        }
    }
    return {unfinished.empty(), unfinished};
}

// True when the agents can finish one after another in `sequence`, and it names every listed agent once.
bool is_valid_finishing_order(const SafetyCheckInput& input, const std::vector<AgentId>& sequence) {
    std::set<AgentId> expected;
    for (const auto& [a, u] : input.max_need) expected.insert(a);
    for (const auto& [a, u] : input.allocation) expected.insert(a);
    if (std::set<AgentId>(sequence.begin(), sequence.end()) != expected || sequence.size() != expected.size())
        return false;
    const auto resources = listed_resources(input);
    ResourceUnits work;
    for (const auto r : resources) work[r] = lookup(input.available, r);
    for (const auto a : sequence) {
        for (const auto r : resources)
            if (lookup(input.max_need, a, r) - lookup(input.allocation, a, r) > work[r]) return false;
        for (const auto r : resources) work[r] += lookup(input.allocation, a, r);
    }
    return true;
}

std::set<AgentId> ids_in_reason(const std::string& reason) {
    const std::string head = "Unsafe state: agents [";
    const std::string tail = "] cannot complete with available resources";
    EXPECT_EQ(reason.rfind(head, 0), 0u) << reason;
    EXPECT_TRUE(reason.size() >= tail.size() && reason.compare(reason.size() - tail.size(), tail.size(), tail) == 0)
        << reason;
    std::set<AgentId> ids;
    std::string body = reason.substr(head.size(), reason.size() - head.size() - tail.size());
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::size_t comma = body.find(", ", pos);
        ids.insert(std::stoull(body.substr(pos, comma - pos)));
        if (comma == std::string::npos) break;
        pos = comma + 2;
    }
    return ids;
}

}  // namespace

TEST(SafetyCheck, EmptyAndAgentlessInputsAreSafe) {
    const SafetyChecker checker;
    for (const auto& input : {SafetyCheckInput{}, make_input({{1, 5}}, {{1, 5}}, {}, {})}) {
        const auto result = checker.check_safety(input);
        EXPECT_TRUE(result.is_safe);
        EXPECT_TRUE(result.safe_sequence.empty());
        EXPECT_EQ(result.reason, "No agents in the system");
    }
}

TEST(SafetyCheck, AgentsWithoutListedResourcesFinishInOnePass) {
    const auto input = make_input({}, {}, {{2, {{9, 4}}}}, {{1, {{9, 100}}}, {3, {}}});
    const auto result = SafetyChecker{}.check_safety(input);
    EXPECT_TRUE(result.is_safe);
    EXPECT_EQ(result.reason, "Safe state found");
    EXPECT_EQ(std::set<AgentId>(result.safe_sequence.begin(), result.safe_sequence.end()),
              (std::set<AgentId>{1, 2, 3}));
}

TEST(SafetyCheck, ReturnedUnitsLetTheOtherAgentFinish) {
    const auto input = make_input({{1, 10}}, {{1, 3}}, {{1, {{1, 5}}}, {2, {{1, 2}}}}, {{1, {{1, 7}}}, {2, {{1, 4}}}});
    const auto result = SafetyChecker{}.check_safety(input);
    EXPECT_TRUE(result.is_safe);
    EXPECT_EQ(result.safe_sequence.size(), 2u);
}

TEST(SafetyCheck, UnsafeStateNamesEveryBlockedAgent) {
    const auto input = make_input({{1, 3}}, {{1, 1}}, {{1, {{1, 1}}}, {2, {{1, 1}}}}, {{1, {{1, 3}}}, {2, {{1, 3}}}});
    const auto result = SafetyChecker{}.check_safety(input);
    EXPECT_FALSE(result.is_safe);
    EXPECT_TRUE(result.safe_sequence.empty());
    EXPECT_TRUE(result.reason == "Unsafe state: agents [1, 2] cannot complete with available resources" ||
                result.reason == "Unsafe state: agents [2, 1] cannot complete with available resources")
        << result.reason;
}

TEST(SafetyCheck, MissingEntriesCountAsZero) {
    const SafetyChecker checker;
    // Type 2 is in total but not in available: nothing of it is free.
    EXPECT_FALSE(checker.check_safety(make_input({{2, 5}}, {}, {}, {{1, {{2, 1}}}})).is_safe);
    // An agent holding units without a declared maximum has a negative need and frees its units.
    const auto freeing = make_input({{1, 2}}, {{1, 0}}, {{1, {{1, 2}}}}, {{2, {{1, 2}}}});
    const auto result = checker.check_safety(freeing);
    EXPECT_TRUE(result.is_safe);
    EXPECT_TRUE(is_valid_finishing_order(freeing, result.safe_sequence));
    // A type only claimed, never listed, is ignored.
    EXPECT_TRUE(checker.check_safety(make_input({{1, 1}}, {{1, 1}}, {}, {{1, {{7, 100}}}})).is_safe);
}

TEST(SafetyCheck, HypotheticalGrantsMoveUnitsWithoutTouchingTheInput) {
    const SafetyChecker checker;
    const auto state = make_input({{1, 4}}, {{1, 4}}, {}, {{1, {{1, 4}}}, {2, {{1, 2}}}});
    const auto copy = state;
    // Granting 2 to agent 2 leaves 2: agent 2 needs 0, finishes, returns 2, agent 1 then needs 4 of 4.
    EXPECT_TRUE(checker.check_hypothetical(state, 2, 1, 2).is_safe);
    // Granting 3 to agent 1 leaves 1: agent 2 needs 2 and agent 1 needs 1, so agent 1 finishes first.
    EXPECT_TRUE(checker.check_hypothetical(state, 1, 1, 3).is_safe);
    // More than available: the entry goes negative, so every other agent waits for the requester, whose own
    // need shrank by the quantity, to finish first and return the units.
    auto finishes_before = [](const std::vector<AgentId>& sequence, AgentId first, AgentId later) {
        const auto a = std::find(sequence.begin(), sequence.end(), first);
        const auto b = std::find(sequence.begin(), sequence.end(), later);
        return a != sequence.end() && b != sequence.end() && a < b;
    };
    const auto over = checker.check_hypothetical(state, 2, 1, 6);
    EXPECT_TRUE(over.is_safe);
    EXPECT_TRUE(finishes_before(over.safe_sequence, 2, 1));
    // An unlisted type and agent become listed through the grant: -1 available holds back agents with need 0.
    const auto unlisted = checker.check_hypothetical(state, 3, 9, 1);
    EXPECT_TRUE(unlisted.is_safe);
    EXPECT_EQ(unlisted.safe_sequence.size(), 3u);
    EXPECT_TRUE(finishes_before(unlisted.safe_sequence, 3, 1) && finishes_before(unlisted.safe_sequence, 3, 2));
    EXPECT_EQ(state.available, copy.available);
    EXPECT_EQ(state.allocation, copy.allocation);
}

TEST(SafetyCheck, BatchAccumulatesRequestsOfTheSameAgentAndType) {
    const SafetyChecker checker;
    const auto state = make_input({{1, 4}}, {{1, 4}}, {}, {{1, {{1, 4}}}, {2, {{1, 4}}}});
    ResourceRequest two;
    two.agent_id = 1;
    two.resource_type = 1;
    two.quantity = 2;
    EXPECT_TRUE(checker.check_hypothetical_batch(state, {two, two}).is_safe);  // agent 1 holds all 4, finishes
    ResourceRequest other = two;
    other.agent_id = 2;
    EXPECT_FALSE(checker.check_hypothetical_batch(state, {two, other}).is_safe);  // 2 + 2 with needs 2 + 2, 0 left
    EXPECT_EQ(checker.check_hypothetical_batch(state, {}).is_safe, checker.check_safety(state).is_safe);
}

TEST(SafetyCheck, ExtremeUnitsSaturateInsteadOfOverflowing) {
    constexpr Units big = std::numeric_limits<Units>::max();
    const auto input = make_input({{1, big}}, {{1, big}}, {{1, {{1, big}}}, {2, {{1, -big}}}}, {{1, {{1, -big}}}});
    const auto result = SafetyChecker{}.check_safety(input);
    EXPECT_TRUE(result.is_safe);
    EXPECT_FALSE(SafetyChecker{}.check_hypothetical(input, 3, 1, std::numeric_limits<Units>::min()).reason.empty());
}

TEST(SafetyCheck, AgreesWithAReferenceOnRandomStates) {
    std::mt19937_64 rng(20261215);
    const SafetyChecker checker;
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 3000; ++round) {
        SafetyCheckInput input;
        const int resources = pick(0, 5);
        const int agents = pick(0, 8);
        for (int r = 0; r < resources; ++r) {
            const Units total = pick(0, 10);
            input.total[r] = total;
            if (pick(0, 9) > 0) input.available[r] = total;  // sometimes missing: counts as 0
        }
        for (int a = 1; a <= agents; ++a) {
            for (int r = 0; r < resources + 1; ++r) {  // r == resources is a type that is never listed
                const Units max = pick(0, 6);
                if (pick(0, 5) > 0) input.max_need[a][r] = max;
                const Units held = std::min<Units>(pick(0, static_cast<int>(max)), lookup(input.available, r));
                if (held > 0) {
                    input.allocation[a][r] = held;
                    if (input.available.contains(r)) input.available[r] -= held;
                }
            }
        }
        const auto expected = reference_check(input);
        const auto actual = checker.check_safety(input);
        ASSERT_EQ(actual.is_safe, expected.safe) << "round " << round;
        if (actual.is_safe) {
            ASSERT_TRUE(is_valid_finishing_order(input, actual.safe_sequence)) << "round " << round;
        } else {
            ASSERT_TRUE(actual.safe_sequence.empty());
            ASSERT_EQ(ids_in_reason(actual.reason), expected.unfinished) << "round " << round;
        }
        if (agents == 0 || resources == 0) continue;
        const AgentId agent = pick(1, agents);
        const ResourceTypeId resource = pick(0, resources - 1);
        const Units quantity = pick(0, 3);
        auto granted = input;
        granted.available[resource] -= quantity;
        granted.allocation[agent][resource] += quantity;
        ASSERT_EQ(checker.check_hypothetical(input, agent, resource, quantity).is_safe, reference_check(granted).safe)
            << "round " << round;
    }
}

TEST(SafetyAnalyses, GrantableCandidatesAreJudgedAlone) {
    const SafetyChecker checker;
    const auto state = make_input({{1, 4}, {2, 4}}, {{1, 4}}, {}, {{1, {{1, 4}}}, {2, {{1, 4}}}});
    auto candidate = [](RequestId id, AgentId agent, ResourceTypeId type, Units quantity) {
        ResourceRequest request;
        request.id = id;
        request.agent_id = agent;
        request.resource_type = type;
        request.quantity = quantity;
        return request;
    };
    const auto grantable =
        checker.find_grantable_requests(state, {candidate(10, 1, 1, 4), candidate(11, 2, 1, 4), candidate(12, 1, 2, 0),
                                                candidate(13, 1, 1, 5), candidate(10, 1, 1, 4)});
    // Each takes all 4 units alone and is safe; type 2 has no available entry; 5 is more than available.
    EXPECT_EQ(grantable, (std::vector<RequestId>{10, 11, 10}));
    EXPECT_TRUE(checker.find_grantable_requests(state, {}).empty());
}

TEST(SafetyAnalyses, BottleneckScores) {
    const SafetyChecker checker;
    struct Case {
        const char* name;
        SafetyCheckInput input;
        std::vector<AgentId> ranking;
    };
    const std::vector<Case> cases = {
        // Scores: agent 1 need 4 of 2 -> 2.0; agent 2 need 1 of 2 -> 0.5.
        {"ratio of need to available", make_input({{1, 2}}, {{1, 2}}, {}, {{1, {{1, 4}}}, {2, {{1, 1}}}}), {1, 2}},
        // Agent 1: need 1 on an exhausted type -> 1000; agent 2: need 0 there counts nothing -> 0.
        {"exhausted resource", make_input({{1, 0}}, {{1, 0}}, {}, {{1, {{1, 1}}}, {2, {{1, 0}}}}), {1, 2}},
        // Agent 1: (2/4 + 1000) / 2 = 500.25; agent 2: need 3 of 3 on type 1, need 0 on exhausted type 2 -> 0.75.
        {"mixed", make_input({{1, 4}, {2, 0}}, {{1, 4}, {2, 0}}, {}, {{1, {{1, 2}, {2, 1}}}, {2, {{1, 3}}}}), {1, 2}},
        // Agent 1 holds 5 with maximum 2 and 1 available: -3.0 ranks below 0.0.
        {"negative need",
         make_input({{1, 1}}, {{1, 1}}, {{1, {{1, 5}}}, {3, {{1, 1}}}}, {{1, {{1, 2}}}, {2, {}}}),
         {2, 1}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(checker.identify_bottleneck_agents(c.input), c.ranking) << c.name;
    }
}

TEST(SafetyAnalyses, ProbabilisticResultsCarryTheConfidence) {
    const SafetyChecker checker;
    const auto unsafe = make_input({{1, 3}}, {{1, 1}}, {{1, {{1, 1}}}, {2, {{1, 1}}}}, {{1, {{1, 3}}}, {2, {{1, 3}}}});
    const auto safe = make_input({{1, 3}}, {{1, 3}}, {}, {{1, {{1, 3}}}});
    const auto u = checker.check_safety_probabilistic(unsafe, 0.95);
    EXPECT_FALSE(u.is_safe);
    EXPECT_DOUBLE_EQ(u.confidence_level, 0.95);
    EXPECT_DOUBLE_EQ(u.max_safe_confidence, 0.0);
    EXPECT_EQ(u.estimated_max_needs, unsafe.max_need);
    const auto s = checker.check_safety_probabilistic(safe, 1.7);
    EXPECT_TRUE(s.is_safe);
    EXPECT_DOUBLE_EQ(s.max_safe_confidence, 1.7);
    EXPECT_EQ(s.safe_sequence, (std::vector<AgentId>{1}));
    const auto h = checker.check_hypothetical_probabilistic(safe, 2, 1, 1, 0.9);
    EXPECT_TRUE(h.is_safe);
    EXPECT_EQ(h.estimated_max_needs, safe.max_need);
    EXPECT_EQ(h.reason, checker.check_hypothetical(safe, 2, 1, 1).reason);
}
