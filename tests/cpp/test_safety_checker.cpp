/*
 * Checks SafetyChecker's Banker's-style verdicts, safe sequences and reason strings, first on
 * hand-traced states, then against two independent reimplementations, and finally the lower-level
 * passes of safety_passes on dense, sparse and row-replaced tables. make_input and the lookup
 * helpers build and read SafetyCheckInput maps, treating any absent agent or type entry as 0.
 * reference_check fixes only the verdict and the set of stuck agents, while plain_banker
 * reproduces the exact sequence and reason, so it fixes both the agent list order and the
 * pass-by-pass visiting order. Random inputs come from InputGenerator, whose single seeded engine
 * is shared by every shape of a test, so each shape's inputs depend on all draws made before it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <random>
#include <set>
#include <string>

#include "../../src/safety_passes.hpp"
#include "pallacorde/safety_checker.hpp"

using namespace pallacorde;

namespace {

// The braced initializer takes total, available, allocation and max_need in that order, so every
// call below passes the four maps positionally in exactly that order.
SafetyCheckInput make_input(ResourceUnits total, ResourceUnits available, AgentResourceUnits allocation,
                            AgentResourceUnits max_need) {
    return SafetyCheckInput{std::move(total), std::move(available), std::move(allocation), std::move(max_need)};
}

// Returns 0 when either the agent or the type is absent, which is how these tests treat a missing
// claim or holding as zero.
Units lookup(const AgentResourceUnits& units, AgentId agent, ResourceTypeId resource) {
    const auto a = units.find(agent);
    if (a == units.end()) return 0;
    const auto r = a->second.find(resource);
    return r == a->second.end() ? 0 : r->second;
}

// Same zero default for a per-type map such as available, so a type keyed only in total counts as
// having nothing free.
Units lookup(const ResourceUnits& units, ResourceTypeId resource) {
    const auto r = units.find(resource);
    return r == units.end() ? 0 : r->second;
}

// Only types keyed in total or available are listed; a type that appears only in max_need or
// allocation is skipped by both references. The set removes duplicates and gives ascending order.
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

// Agents come from the max_need keys, then the allocation keys without a claim. Each sweep
// finishes any unfinished agent whose max minus held fits within work on every listed type and
// returns its holdings; with no listed types all_of is vacuously true, so every agent finishes.
// Only the verdict and the stuck set are produced, never an order.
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
    // The loop ends because each progressing sweep erases at least one agent from unfinished, so
    // there are at most one more sweeps than agents.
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
    // The stuck set is what an unsafe reason must name, compared through ids_in_reason.
    return {unfinished.empty(), unfinished};
}

// True when the agents can finish one after another in `sequence`, and it names every listed agent once.
bool is_valid_finishing_order(const SafetyCheckInput& input, const std::vector<AgentId>& sequence) {
    // The expected set is every agent keyed in either map.
    std::set<AgentId> expected;
    for (const auto& [a, u] : input.max_need) expected.insert(a);
    for (const auto& [a, u] : input.allocation) expected.insert(a);
    // Comparing the sets rejects a missing or foreign agent; comparing sizes also rejects an agent
    // named twice, which the set alone would hide.
    if (std::set<AgentId>(sequence.begin(), sequence.end()) != expected || sequence.size() != expected.size())
        return false;
    const auto resources = listed_resources(input);
    ResourceUnits work;
    for (const auto r : resources) work[r] = lookup(input.available, r);
    // Replays the sequence against work: an agent whose need exceeds work on some listed type at
    // its turn makes the order invalid; otherwise its holdings are added back before the next
    // agent.
    for (const auto a : sequence) {
        for (const auto r : resources)
            if (lookup(input.max_need, a, r) - lookup(input.allocation, a, r) > work[r]) return false;
        for (const auto r : resources) work[r] += lookup(input.allocation, a, r);
    }
    return true;
}

// Extracts agent ids from the exact unsafe reason format; EXPECT rather than ASSERT reports a
// malformed reason without ending the test. For "Unsafe state: agents [1, 10] cannot complete with
// available resources" the body is "1, 10" and the result is {1, 10}.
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
        // When no ", " remains, comma is npos and substr takes the rest of the body, so the last
        // id is read before the break.
        ids.insert(std::stoull(body.substr(pos, comma - pos)));
        if (comma == std::string::npos) break;
        pos = comma + 2;
    }
    return ids;
}

}  // namespace

TEST(SafetyCheck, EmptyAndAgentlessInputsAreSafe) {
    // A default input has no agents at all, the second has a listed type but no agents; both must
    // give the no-agents reason with an empty sequence.
    const SafetyChecker checker;
    for (const auto& input : {SafetyCheckInput{}, make_input({{1, 5}}, {{1, 5}}, {}, {})}) {
        const auto result = checker.check_safety(input);
        EXPECT_TRUE(result.is_safe);
        EXPECT_TRUE(result.safe_sequence.empty());
        EXPECT_EQ(result.reason, "No agents in the system");
    }
}

TEST(SafetyCheck, AgentsWithoutListedResourcesFinishInOnePass) {
    // Nothing is keyed in total or available, so agent 1's claim of 100 on type 9 is ignored and
    // every agent fits in the first pass. The list is claimers 1 and 3, then agent 2, which only
    // holds units.
    const auto input = make_input({}, {}, {{2, {{9, 4}}}}, {{1, {{9, 100}}}, {3, {}}});
    const auto result = SafetyChecker{}.check_safety(input);
    EXPECT_TRUE(result.is_safe);
    EXPECT_EQ(result.reason, "Safe state found");
    EXPECT_EQ(result.safe_sequence, (std::vector<AgentId>{1, 3, 2}));  // the agent list itself
}

TEST(SafetyCheck, ReturnedUnitsLetTheOtherAgentFinish) {
    // Available 3: agent 1 needs 7 - 5 = 2 and finishes first, raising work to 8; agent 2 needs 4
    // - 2 = 2. Agent 2 would also fit at 3, so the order {1, 2} comes from agent 1 being listed
    // first.
    const auto input = make_input({{1, 10}}, {{1, 3}}, {{1, {{1, 5}}}, {2, {{1, 2}}}}, {{1, {{1, 7}}}, {2, {{1, 4}}}});
    const auto result = SafetyChecker{}.check_safety(input);
    EXPECT_TRUE(result.is_safe);
    EXPECT_EQ(result.safe_sequence, (std::vector<AgentId>{1, 2}));
}

TEST(SafetyCheck, UnsafeStateNamesEveryBlockedAgent) {
    // With 1 available each agent needs 3 - 1 = 2, so neither can start; both ids appear in the
    // reason and the sequence stays empty.
    const auto input = make_input({{1, 3}}, {{1, 1}}, {{1, {{1, 1}}}, {2, {{1, 1}}}}, {{1, {{1, 3}}}, {2, {{1, 3}}}});
    const auto result = SafetyChecker{}.check_safety(input);
    EXPECT_FALSE(result.is_safe);
    EXPECT_TRUE(result.safe_sequence.empty());
    EXPECT_EQ(result.reason, "Unsafe state: agents [1, 2] cannot complete with available resources");
}

// The agent list: the keys of max_need in ascending id, then the agents that only hold units (or only receive the
// grant) in ascending id. It orders the safe sequence and the ids of an unsafe reason, and with a negative holding
// it can decide the verdict.
TEST(SafetyCheck, AgentsAreListedInAscendingIdThoseWithAClaimFirst) {
    const SafetyChecker checker;
    // Every agent finishes in the first pass, so the sequence is the list.
    const auto roomy = make_input({{1, 10}}, {{1, 10}}, {{8, {{1, 1}}}, {2, {}}, {6, {}}},
                                  {{9, {{1, 1}}}, {3, {{1, 1}}}, {5, {}}, {6, {{1, 2}}}});
    // Claimers 9, 3, 5 and 6 sort to 3, 5, 6, 9; agent 6 also holds units but stays among the
    // claimers, so only 2 and 8 follow. Agent 8 holds 1 with no claim, a need of -1, and agent 6
    // needs 2 of 10, so all fit in one pass.
    EXPECT_EQ(checker.check_safety(roomy).safe_sequence, (std::vector<AgentId>{3, 5, 6, 9, 2, 8}));
    // The requester of a grant is listed among the agents that only hold units.
    EXPECT_EQ(checker.check_hypothetical(roomy, 4, 1, 1).safe_sequence, (std::vector<AgentId>{3, 5, 6, 9, 2, 4, 8}));
    // Agent 7 falls between 2 and 8 by id; the confidence of 0.5 does not change the order.
    EXPECT_EQ(checker.check_hypothetical_probabilistic(roomy, 7, 1, 1, 0.5).safe_sequence,
              (std::vector<AgentId>{3, 5, 6, 9, 2, 7, 8}));
    // None can finish: the reason names them in list order.
    const auto stuck = make_input({{1, 1}}, {{1, 0}}, {{12, {{1, 1}}}, {4, {{1, -1}}}},
                                  {{12, {{1, 3}}}, {10, {{1, 1}}}, {1, {{1, 5}}}});
    // Available 0. Agent 1 needs 5, agent 10 needs 1, agent 12 needs 3 - 1 = 2, and agent 4,
    // holding -1 with no claim, needs 0 - (-1) = 1, so none fits; claimers 1, 10, 12 are named
    // before holder 4.
    EXPECT_EQ(checker.check_safety(stuck).reason,
              "Unsafe state: agents [1, 10, 12, 4] cannot complete with available resources");
    // Agent 1 returns a unit; agent 2, which only holds -1, takes it back when it finishes. Listed after agent 3,
    // which needs that unit, it leaves the state safe; listed between them (one list by id) it would not.
    const auto negative =
        make_input({{1, 0}}, {{1, 0}}, {{1, {{1, 1}}}, {2, {{1, -1}}}}, {{1, {{1, 0}}}, {3, {{1, 1}}}});
    // Trace: agent 1 needs 0 - 1 = -1 <= 0 and leaves work 1; agent 3 needs 1 <= 1 and returns
    // nothing; agent 2 needs 0 - (-1) = 1 <= 1 and leaves work 0.
    const auto verdict = checker.check_safety(negative);
    EXPECT_TRUE(verdict.is_safe);
    EXPECT_EQ(verdict.safe_sequence, (std::vector<AgentId>{1, 3, 2}));
}

TEST(SafetyCheck, MissingEntriesCountAsZero) {
    const SafetyChecker checker;
    // Type 2 is in total but not in available: nothing of it is free.
    EXPECT_FALSE(checker.check_safety(make_input({{2, 5}}, {}, {}, {{1, {{2, 1}}}})).is_safe);
    // An agent holding units without a declared maximum has a negative need and frees its units.
    const auto freeing = make_input({{1, 2}}, {{1, 0}}, {{1, {{1, 2}}}}, {{2, {{1, 2}}}});
    // Agent 2 is listed first but needs 2 with 0 free; agent 1 needs 0 - 2 = -2, finishes and
    // frees 2, and agent 2 follows in the next pass.
    const auto result = checker.check_safety(freeing);
    EXPECT_TRUE(result.is_safe);
    EXPECT_TRUE(is_valid_finishing_order(freeing, result.safe_sequence));
    // A type only claimed, never listed, is ignored.
    EXPECT_TRUE(checker.check_safety(make_input({{1, 1}}, {{1, 1}}, {}, {{1, {{7, 100}}}})).is_safe);
}

TEST(SafetyCheck, HypotheticalGrantsMoveUnitsWithoutTouchingTheInput) {
    const SafetyChecker checker;
    const auto state = make_input({{1, 4}}, {{1, 4}}, {}, {{1, {{1, 4}}}, {2, {{1, 2}}}});
    // The copy lets the last two checks show that the hypothetical calls left the input's
    // available and allocation unchanged.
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
    // Trace: available 4 - 6 = -2; agent 2 holds 6 and needs 2 - 6 = -4, which fits, and returns 6
    // to raise work to 4; agent 1 then needs 4 of 4. Agent 1 is visited first in pass one but
    // needs 4 > -2, so agent 2 must precede it.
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
    // The two requests add up: agent 1 holds 4, available drops to 0, agent 1 needs 0 and finishes
    // returning 4, then agent 2 needs 4 of 4.
    EXPECT_TRUE(checker.check_hypothetical_batch(state, {two, two}).is_safe);  // agent 1 holds all 4, finishes
    ResourceRequest other = two;
    other.agent_id = 2;
    EXPECT_FALSE(checker.check_hypothetical_batch(state, {two, other}).is_safe);  // 2 + 2 with needs 2 + 2, 0 left
    // An empty batch grants nothing, so its verdict must match the plain check of the same state.
    EXPECT_EQ(checker.check_hypothetical_batch(state, {}).is_safe, checker.check_safety(state).is_safe);
}

TEST(SafetyCheck, ExtremeUnitsSaturateInsteadOfOverflowing) {
    constexpr Units big = std::numeric_limits<Units>::max();
    // With clamping, agent 1 needs -big - big, which clamps to the minimum and fits; work big +
    // big clamps to big; agent 2, holding -big with no claim, needs big <= big. Wrapped, work big
    // + big would be -2 and agent 2 could not finish.
    const auto input = make_input({{1, big}}, {{1, big}}, {{1, {{1, big}}}, {2, {{1, -big}}}}, {{1, {{1, -big}}}});
    const auto result = SafetyChecker{}.check_safety(input);
    EXPECT_TRUE(result.is_safe);
    // Available minus the minimum value falls outside the 64-bit range; the test only requires
    // that a result with a reason comes back.
    EXPECT_FALSE(SafetyChecker{}.check_hypothetical(input, 3, 1, std::numeric_limits<Units>::min()).reason.empty());
}

TEST(SafetyCheck, AgreesWithAReferenceOnRandomStates) {
    // A fixed seed keeps the 3000 states reproducible, so a failing round number identifies its
    // input.
    std::mt19937_64 rng(20261215);
    const SafetyChecker checker;
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 3000; ++round) {
        SafetyCheckInput input;
        // Zero types or zero agents are allowed, covering the empty cases as well.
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
                // A holding is capped by what lookup reports free at that moment, which is 0 for
                // the unlisted type and for a type missing from available, so such cells never get
                // holdings and available never drops below 0.
                const Units held = std::min<Units>(pick(0, static_cast<int>(max)), lookup(input.available, r));
                if (held > 0) {
                    input.allocation[a][r] = held;
                    if (input.available.contains(r)) input.available[r] -= held;
                }
            }
        }
        const auto expected = reference_check(input);
        const auto actual = checker.check_safety(input);
        // ASSERT ends the test at the first mismatch so one bad round is reported alone.
        ASSERT_EQ(actual.is_safe, expected.safe) << "round " << round;
        if (actual.is_safe) {
            // Only validity is checked, since reference_check produces no order to compare with.
            ASSERT_TRUE(is_valid_finishing_order(input, actual.safe_sequence)) << "round " << round;
        } else {
            ASSERT_TRUE(actual.safe_sequence.empty());
            ASSERT_EQ(ids_in_reason(actual.reason), expected.unfinished) << "round " << round;
        }
        // A grant needs at least one agent and one listed type to pick from.
        if (agents == 0 || resources == 0) continue;
        const AgentId agent = pick(1, agents);
        const ResourceTypeId resource = pick(0, resources - 1);
        const Units quantity = pick(0, 3);
        // Builds the granted state by hand; operator[] creates a missing available entry, so the
        // type becomes listed with a negative count, and the checker's hypothetical verdict must
        // equal the reference on this state.
        auto granted = input;
        granted.available[resource] -= quantity;
        granted.allocation[agent][resource] += quantity;
        ASSERT_EQ(checker.check_hypothetical(input, agent, resource, quantity).is_safe, reference_check(granted).safe)
            << "round " << round;
    }
}

TEST(SafetyAnalyses, GrantableCandidatesAreJudgedAlone) {
    const SafetyChecker checker;
    // Type 2 is listed through total but has no available entry, so it counts as 0 free.
    const auto state = make_input({{1, 4}, {2, 4}}, {{1, 4}}, {}, {{1, {{1, 4}}}, {2, {{1, 4}}}});
    auto candidate = [](RequestId id, AgentId agent, ResourceTypeId type, Units quantity) {
        ResourceRequest request;
        request.id = id;
        request.agent_id = agent;
        request.resource_type = type;
        request.quantity = quantity;
        return request;
    };
    // Candidates are judged one at a time against the untouched state: 10 and 11 together would
    // need 8 of 4, yet both pass, and the repeated request 10 is reported again. Request 13 is
    // left out although the resulting state would pass the Banker's test, with agent 1 holding 5
    // and needing -1 against -1 free.
    const auto grantable =
        checker.find_grantable_requests(state, {candidate(10, 1, 1, 4), candidate(11, 2, 1, 4), candidate(12, 1, 2, 0),
                                                candidate(13, 1, 1, 5), candidate(10, 1, 1, 4)});
    // Each takes all 4 units alone and is safe; type 2 has no available entry; 5 is more than available.
    EXPECT_EQ(grantable, (std::vector<RequestId>{10, 11, 10}));
    // No candidates yields no ids.
    EXPECT_TRUE(checker.find_grantable_requests(state, {}).empty());
}

TEST(SafetyAnalyses, BottleneckScores) {
    const SafetyChecker checker;
    // Each case pairs a state with its expected ranking, highest score first.
    struct Case {
        const char* name;
        SafetyCheckInput input;
        std::vector<AgentId> ranking;
    };
    // Only agents keyed in max_need are ranked: in the negative-need case agent 3, which only
    // holds a unit, is absent.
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
        // Equal scores come in ascending id: agents 9, 4 and 6 score 0.5, agent 7 scores 1.0.
        {"ties",
         make_input({{1, 2}}, {{1, 2}}, {}, {{9, {{1, 1}}}, {4, {{1, 1}}}, {7, {{1, 2}}}, {6, {{1, 1}}}}),
         {7, 4, 6, 9}},
    };
    for (const auto& c : cases) {
        // The case name is printed on failure to tell which scoring rule broke.
        EXPECT_EQ(checker.identify_bottleneck_agents(c.input), c.ranking) << c.name;
    }
}

TEST(SafetyAnalyses, ProbabilisticResultsCarryTheConfidence) {
    const SafetyChecker checker;
    const auto unsafe = make_input({{1, 3}}, {{1, 1}}, {{1, {{1, 1}}}, {2, {{1, 1}}}}, {{1, {{1, 3}}}, {2, {{1, 3}}}});
    const auto safe = make_input({{1, 3}}, {{1, 3}}, {}, {{1, {{1, 3}}}});
    // The state is the one from UnsafeStateNamesEveryBlockedAgent; the confidence is echoed back
    // while max_safe_confidence is 0 because the state is unsafe.
    const auto u = checker.check_safety_probabilistic(unsafe, 0.95);
    EXPECT_FALSE(u.is_safe);
    EXPECT_DOUBLE_EQ(u.confidence_level, 0.95);
    EXPECT_DOUBLE_EQ(u.max_safe_confidence, 0.0);
    EXPECT_EQ(u.estimated_max_needs, unsafe.max_need);
    // A confidence of 1.7 comes back unchanged as max_safe_confidence, so it is not limited to 1.
    const auto s = checker.check_safety_probabilistic(safe, 1.7);
    EXPECT_TRUE(s.is_safe);
    EXPECT_DOUBLE_EQ(s.max_safe_confidence, 1.7);
    EXPECT_EQ(s.safe_sequence, (std::vector<AgentId>{1}));
    // The estimated maxima equal the declared max_need, and the reason matches the
    // non-probabilistic hypothetical.
    const auto h = checker.check_hypothetical_probabilistic(safe, 2, 1, 1, 0.9);
    EXPECT_TRUE(h.is_safe);
    EXPECT_EQ(h.estimated_max_needs, safe.max_need);
    EXPECT_EQ(h.reason, checker.check_hypothetical(safe, 2, 1, 1).reason);
}

// ---- exact differential test: verdict, safe_sequence and reason against a plain Banker's test ----

namespace {

// Signed 64-bit arithmetic clamped at the limits, computed wide.
__extension__ typedef __int128 Wide;

// Sums are formed in 128 bits, where adding or subtracting two 64-bit values cannot overflow, and
// then clamped: big + big is 2^64 - 2 in Wide and becomes big.
Units clamped(Wide value) {
    constexpr Wide lo = std::numeric_limits<Units>::min();
    constexpr Wide hi = std::numeric_limits<Units>::max();
    return static_cast<Units>(std::clamp(value, lo, hi));
}

// One hypothetical grant, carrying the agent, type and quantity that as_requests copies into a
// ResourceRequest.
struct PlainGrant {
    AgentId agent;
    ResourceTypeId resource;
    Units quantity;
};

// The Banker's test as plainly as it can be written: lists, a dense table, passes over every agent in list order.
// The agent list: the keys of max_need in ascending id, then the other agents of allocation and of the grants, in
// ascending id.
SafetyCheckResult plain_banker(const SafetyCheckInput& input, const std::vector<PlainGrant>& grants = {}) {
    // Claimers come first, in ascending id because the set orders them.
    std::set<AgentId> claiming;
    for (const auto& [a, u] : input.max_need) claiming.insert(a);
    std::set<AgentId> holding_only;
    for (const auto& [a, u] : input.allocation) holding_only.insert(a);
    // Agents named only by a grant join the holders, so a grant to an unknown agent adds it to the
    // list.
    for (const auto& g : grants) holding_only.insert(g.agent);
    std::vector<AgentId> agents(claiming.begin(), claiming.end());
    for (const AgentId a : holding_only) {
        if (!claiming.contains(a)) agents.push_back(a);
    }
    std::set<ResourceTypeId> listed;
    for (const auto& [r, u] : input.total) listed.insert(r);
    for (const auto& [r, u] : input.available) listed.insert(r);
    // Granted types become listed even when absent from total and available.
    for (const auto& g : grants) listed.insert(g.resource);
    const std::vector<ResourceTypeId> resources(listed.begin(), listed.end());

    SafetyCheckResult result;
    // The no-agents check runs on the lists, so a grant to any agent keeps this branch from being
    // taken.
    if (agents.empty()) {
        result.is_safe = true;
        result.reason = "No agents in the system";
        return result;
    }
    // Linear searches; every grant's agent and type were inserted above, so neither search returns
    // the end position.
    auto agent_index = [&](AgentId a) { return std::find(agents.begin(), agents.end(), a) - agents.begin(); };
    auto resource_index = [&](ResourceTypeId r) {
        return std::find(resources.begin(), resources.end(), r) - resources.begin();
    };
    std::vector<Units> work;
    for (const auto r : resources) work.push_back(lookup(input.available, r));
    std::vector<std::vector<Units>> need(agents.size(), std::vector<Units>(resources.size(), 0));
    std::vector<std::vector<Units>> held = need;
    for (std::size_t a = 0; a < agents.size(); ++a) {
        for (std::size_t r = 0; r < resources.size(); ++r) {
            // Each cell holds max minus held, clamped, so -big - big becomes the minimum rather
            // than wrapping.
            need[a][r] = lookup(input.max_need, agents[a], resources[r]);
            held[a][r] = lookup(input.allocation, agents[a], resources[r]);
            need[a][r] = clamped(Wide{need[a][r]} - held[a][r]);
        }
    }
    // Grants apply in order and accumulate: each lowers work and need and raises held by its
    // quantity, each step clamped on its own, so two grants of 2 act as one of 4 unless a limit is
    // reached.
    for (const auto& g : grants) {
        const auto a = agent_index(g.agent);
        const auto r = resource_index(g.resource);
        work[r] = clamped(Wide{work[r]} - g.quantity);
        held[a][r] = clamped(Wide{held[a][r]} + g.quantity);
        need[a][r] = clamped(Wide{need[a][r]} - g.quantity);
    }
    std::vector<bool> finished(agents.size(), false);
    // Each pass visits agents in list order; an agent finished mid-pass adds its holdings before
    // later agents of the same pass are tried, while earlier ones wait for the next pass, and this
    // rule fixes the exact sequence the checker must match. A pass that finishes nobody ends the
    // loop, and a progressing pass finishes at least one agent, so there are at most as many
    // passes as agents.
    for (std::size_t pass = 0; pass < agents.size(); ++pass) {
        bool progressed = false;
        for (std::size_t a = 0; a < agents.size(); ++a) {
            if (finished[a]) continue;
            bool fits = true;
            // An agent fits only when need is at most work on every listed type; with no listed
            // types it fits at once.
            for (std::size_t r = 0; r < resources.size(); ++r) fits = fits && need[a][r] <= work[r];
            if (!fits) continue;
            for (std::size_t r = 0; r < resources.size(); ++r) work[r] = clamped(Wide{work[r]} + held[a][r]);
            finished[a] = true;
            result.safe_sequence.push_back(agents[a]);
            progressed = true;
        }
        if (!progressed) break;
    }
    // Safe only when every agent finished.
    result.is_safe = result.safe_sequence.size() == agents.size();
    if (result.is_safe) {
        result.reason = "Safe state found";
        return result;
    }
    // An unsafe result reports no partial sequence, only the stuck agents in list order.
    result.safe_sequence.clear();
    result.reason = "Unsafe state: agents [";
    bool first = true;
    for (std::size_t a = 0; a < agents.size(); ++a) {
        if (finished[a]) continue;
        result.reason += (first ? "" : ", ") + std::to_string(agents[a]);
        first = false;
    }
    result.reason += "] cannot complete with available resources";
    return result;
}

class InputGenerator {
public:
    // The same seed reproduces the same sequence of states.
    explicit InputGenerator(std::uint64_t seed) : rng_(seed) {}

    // Both bounds are inclusive.
    int pick(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

    // Mostly small units; sometimes values at or near the int64 limits.
    Units units(int lo, int hi, bool extremes) {
        // With extremes on, one call in four returns a limit or near-limit value instead of a
        // value from the small range.
        if (extremes && pick(0, 3) == 0) {
            constexpr Units big = std::numeric_limits<Units>::max();
            constexpr Units small = std::numeric_limits<Units>::min();
            const Units edges[] = {small, small + 1, -1, 0, 1, big - 1, big, big / 2, small / 2};
            return edges[pick(0, 8)];
        }
        return pick(lo, hi);
    }

    // Dense-ish random state; holdings negative when asked.
    SafetyCheckInput random_state(int agents, int resources, bool negative, bool extremes) {
        SafetyCheckInput input;
        for (int r = 0; r < resources; ++r) {
            input.total[r] = units(0, 10, extremes);
            // One type in ten has no available entry and so counts as 0 free; with negative on,
            // free units may start at -2.
            if (pick(0, 9) > 0) input.available[r] = units(negative ? -2 : 0, 6, extremes);
        }
        for (int a = 1; a <= agents; ++a) {
            // Touching the map creates an empty claim, so nine agents in ten are claimers even
            // when no type entry follows.
            if (pick(0, 9) > 0) input.max_need[a];
            for (int r = 0; r <= resources; ++r) {  // r == resources is never listed
                if (pick(0, 5) > 0) input.max_need[a][r] = units(negative ? -2 : 0, 6, extremes);
                // Cells also go on the extra type r == resources, which stays unlisted unless a
                // grant names it.
                if (pick(0, 2) > 0) input.allocation[a][r] = units(negative ? -3 : 0, 3, extremes);
            }
        }
        return input;
    }

    // Needs that let about one agent finish per pass against the visiting order, with some noise; `sparse` puts
    // the chain on one type of many, one entry per agent and map.
    SafetyCheckInput chain_state(int agents, int resources, bool sparse, bool extremes) {
        SafetyCheckInput input;
        // Ids 1 to n in ascending order, the order the checker visits these claimers.
        std::vector<AgentId> order;  // the visiting order
        for (int a = 1; a <= agents; ++a) order.push_back(static_cast<AgentId>(a));
        // Negative work on a type without cells holds back every agent; keep it rare on sparse inputs.
        const int negative_one_in = sparse ? 3 * resources : 10;
        for (int r = 0; r < resources; ++r) {
            input.total[r] = agents + 1;
            // Usually 1 unit free per type; otherwise units(-1, 0) gives -1 or 0, or an extreme
            // value.
            input.available[r] = pick(1, negative_one_in) == 1 ? units(-1, 0, extremes) : 1;
        }
        for (std::size_t position = 0; position < order.size(); ++position) {
            const AgentId a = order[position];
            // The first agent gets the highest rank, the last rank 0.
            const Units rank = static_cast<Units>(order.size() - 1 - position);
            const int noise = pick(0, 9);
            // Without noise each agent holds 1 and claims 2 + rank on type 0, needing 1 + rank;
            // with 1 free only the last agent fits, raising work to 2, and the agent before it,
            // already visited in that pass, waits for the next, so one agent finishes per pass in
            // descending id. One draw in ten makes the need random and one in ten lowers it by up
            // to 3.
            const Units need = noise == 0 ? units(0, agents, extremes) : 2 + rank - (noise == 1 ? pick(0, 3) : 0);
            if (sparse) {
                // One agent in five puts its single claim on a random type instead of type 0.
                const ResourceTypeId type = pick(0, 4) == 0 ? pick(0, resources - 1) : 0;
                input.max_need[a][type] = need;
                input.allocation[a][type] = pick(0, 7) == 0 ? units(0, 2, extremes) : 1;
                continue;
            }
            // Other types get small claims against holdings of about 1, so type 0, set after this
            // loop, carries the chain.
            for (int r = 0; r < resources; ++r) {
                input.allocation[a][r] = pick(0, 9) == 0 ? units(0, 2, extremes) : 1;
                input.max_need[a][r] = pick(0, 9) == 0 ? units(0, 3, extremes) : 1;
            }
            input.max_need[a][0] = need;
        }
        return input;
    }

    // A few grants of listed or unlisted agents and types, quantities sometimes beyond what is available.
    std::vector<PlainGrant> grants(const SafetyCheckInput& input, int count, bool extremes) {
        std::vector<PlainGrant> grants;
        // The agent count is taken from the larger map, and pick(1, agents + 1) can name an agent
        // past it, so some grants go to unlisted agents; likewise pick(0, resources) can name the
        // type one past the last total entry.
        const int agents = static_cast<int>(std::max(input.max_need.size(), input.allocation.size()));
        const int resources = static_cast<int>(input.total.size());
        for (int g = 0; g < count; ++g) {
            const auto agent = static_cast<AgentId>(pick(1, agents + 1));
            const auto resource = static_cast<ResourceTypeId>(pick(0, resources));
            // Quantities run from -1 to 4 unless extremes are on, so negative grants and grants
            // beyond the free count both occur.
            grants.push_back({agent, resource, units(-1, 4, extremes)});
        }
        return grants;
    }

private:
    std::mt19937_64 rng_;
};

// Only agent, type and quantity are copied; the request id keeps its default, which these checks
// do not read.
std::vector<ResourceRequest> as_requests(const std::vector<PlainGrant>& grants) {
    std::vector<ResourceRequest> requests;
    for (const auto& g : grants) {
        ResourceRequest request;
        request.agent_id = g.agent;
        request.resource_type = g.resource;
        request.quantity = g.quantity;
        requests.push_back(request);
    }
    return requests;
}

// EXPECT lets all three differences of one call be reported; the where text names the shape, round
// and call.
void expect_same(const SafetyCheckResult& actual, const SafetyCheckResult& expected, const std::string& where) {
    EXPECT_EQ(actual.is_safe, expected.is_safe) << where;
    EXPECT_EQ(actual.safe_sequence, expected.safe_sequence) << where;
    EXPECT_EQ(actual.reason, expected.reason) << where;
}

}  // namespace

TEST(SafetyCheck, MatchesAPlainBankersTestExactly) {
    // name labels failures, rounds sets how many inputs the shape contributes, and make draws one
    // input from the shared generator.
    struct Shape {
        const char* name;
        int rounds;
        std::function<SafetyCheckInput(InputGenerator&)> make;
    };
    const std::vector<Shape> shapes = {
        {"random", 1500, [](InputGenerator& g) { return g.random_state(g.pick(0, 9), g.pick(0, 5), false, false); }},
        {"negative holdings", 800,
         [](InputGenerator& g) { return g.random_state(g.pick(1, 9), g.pick(1, 5), true, false); }},
        {"int64 extremes", 800,
         [](InputGenerator& g) { return g.random_state(g.pick(1, 8), g.pick(1, 4), true, true); }},
        {"chain", 300, [](InputGenerator& g) { return g.chain_state(g.pick(16, 90), g.pick(1, 6), false, false); }},
        {"chain with extremes", 200,
         [](InputGenerator& g) { return g.chain_state(g.pick(16, 60), g.pick(1, 4), false, true); }},
        {"chain with negative holdings", 200,
         [](InputGenerator& g) {
             auto input = g.chain_state(g.pick(16, 60), g.pick(1, 4), false, false);
             for (auto& [a, units] : input.allocation) {
                 // One agent in sixteen gets a holding of -1 to -3 on a type from 0 to 3, which
                 // may be a type beyond the listed ones.
                 if (g.pick(0, 15) == 0) units[static_cast<ResourceTypeId>(g.pick(0, 3))] = -g.pick(1, 3);
             }
             return input;
         }},
        {"sparse chain", 200,
         [](InputGenerator& g) { return g.chain_state(g.pick(70, 130), g.pick(70, 130), true, false); }},
        {"sparse chain with extremes", 100,
         [](InputGenerator& g) { return g.chain_state(g.pick(70, 110), g.pick(70, 110), true, true); }},
        // One type starts short: only agents with a negative claim on it can finish until one agent returns units
        // of it, somewhere along the chain.
        {"sparse chain with negative work", 150,
         [](InputGenerator& g) {
             const int resources = g.pick(70, 110);
             auto input = g.chain_state(g.pick(70, 110), resources, true, false);
             // The last type becomes the short one; chain_state gave it 1 or less free, and it is
             // set to -1 here.
             const ResourceTypeId short_type = static_cast<ResourceTypeId>(resources - 1);
             input.available[short_type] = -1;
             for (auto& [a, units] : input.max_need) {
                 // Two claimers in three get a claim of -1 on it; with nothing held there their
                 // need of -1 fits -1, while claimers without an entry need 0 and wait.
                 if (g.pick(0, 2) > 0) units[short_type] = -1;
             }
             const AgentId repairer = static_cast<AgentId>(g.pick(1, static_cast<int>(input.max_need.size())));
             // The repairer claims -1 and holds 1 or 2, needing -2 or -3, and finishing raises the
             // short type's work by its holding of 1 or 2, which lets the waiting agents proceed.
             input.max_need[repairer][short_type] = -1;
             input.allocation[repairer][short_type] = g.pick(1, 2);
             return input;
         }},
        {"sparse random", 100,
         [](InputGenerator& g) {
             auto input = g.chain_state(g.pick(70, 110), g.pick(70, 110), true, false);
             // In sparse chains each agent's allocation has exactly one entry, so begin() names
             // it; its value is replaced by a small or extreme amount, negative ones included.
             for (auto& [a, units] : input.allocation) units.begin()->second = g.units(-2, 4, true);
             return input;
         }},
    };
    const SafetyChecker checker;
    // One generator feeds every shape in order, so adding, removing or reordering a shape changes
    // the inputs of all later shapes.
    InputGenerator generator(20261215);
    for (const auto& shape : shapes) {
        for (int round = 0; round < shape.rounds; ++round) {
            const SafetyCheckInput input = shape.make(generator);
            const std::string where = std::string(shape.name) + " round " + std::to_string(round);
            expect_same(checker.check_safety(input), plain_banker(input), where);
            // Only the shape whose name begins with 'i', the int64 extremes one, draws extreme
            // grant quantities.
            const auto one = generator.grants(input, 1, shape.name[0] == 'i');
            // one[0] exists because exactly one grant was drawn.
            expect_same(checker.check_hypothetical(input, one[0].agent, one[0].resource, one[0].quantity),
                        plain_banker(input, one), where + " hypothetical");
            // The batch may be empty, which must behave like the plain check with no grants.
            const auto batch = generator.grants(input, generator.pick(0, 4), shape.name[0] == 'i');
            expect_same(checker.check_hypothetical_batch(input, as_requests(batch)), plain_banker(input, batch),
                        where + " batch");
            // Stops at the first failing round so one bad input is not buried under later ones.
            if (::testing::Test::HasFailure()) return;
        }
    }
}

// ---- the passes on the indexed forms ----

namespace {

namespace passes = safety_passes;

// need and held are row-major, agents by types, cell a * types + r; work holds one count per type.
struct IndexedState {
    std::size_t agents = 0;
    std::size_t types = 0;
    std::vector<Units> need;  // agents x types, row by row
    std::vector<Units> held;
    std::vector<Units> work;
};

// Plain passes over the table, in index order.
std::vector<std::size_t> plain_passes(const IndexedState& s, std::vector<std::uint8_t>& finished) {
    // Works on a copy so one state serves every form.
    std::vector<Units> work = s.work;
    std::vector<std::size_t> sequence;
    // finished ends with 1 for each agent that completed and 0 otherwise, the form
    // outcome.finished() is compared with.
    finished.assign(s.agents, 0);
    for (std::size_t pass = 0; pass < s.agents; ++pass) {
        bool progressed = false;
        for (std::size_t a = 0; a < s.agents; ++a) {
            // Starting from !finished skips completed agents without a separate branch, and the
            // type loop stops at the first type that does not fit.
            bool fits = !finished[a];
            for (std::size_t r = 0; r < s.types && fits; ++r) fits = s.need[a * s.types + r] <= work[r];
            if (!fits) continue;
            for (std::size_t r = 0; r < s.types; ++r) work[r] = clamped(Wide{work[r]} + s.held[a * s.types + r]);
            finished[a] = 1;
            sequence.push_back(a);
            progressed = true;
        }
        if (!progressed) break;
    }
    return sequence;
}

// The same table as sparse rows: cells with need and holding 0 are left out, except now and then.
passes::SparseRows as_sparse(const IndexedState& s, InputGenerator& g) {
    // Row a's cells run from starts[a] up to starts[a + 1], so starts has one entry more than
    // there are agents.
    std::vector<std::size_t> starts{0};
    std::vector<passes::SparseCell> cells;
    for (std::size_t a = 0; a < s.agents; ++a) {
        for (std::size_t r = 0; r < s.types; ++r) {
            const std::size_t c = a * s.types + r;
            // A zero cell is dropped nine times in ten and kept otherwise, so both omitted and
            // explicit zero cells are exercised.
            if (s.need[c] != 0 || s.held[c] != 0 || g.pick(0, 9) == 0) cells.push_back({r, s.need[c], s.held[c]});
        }
        starts.push_back(cells.size());
    }
    return passes::SparseRows(std::move(starts), std::move(cells), s.types);
}

// Up to 40 agents and 6 types; negative and extreme units now and then.
IndexedState random_indexed_state(InputGenerator& g) {
    IndexedState s;
    // Zero agents and zero types are both possible.
    s.agents = static_cast<std::size_t>(g.pick(0, 40));
    s.types = static_cast<std::size_t>(g.pick(0, 6));
    const bool negative = g.pick(0, 4) == 0;
    const bool extremes = g.pick(0, 4) == 0;
    // Sparse tables keep most cells at zero.
    const int zero_one_in = g.pick(0, 1) == 0 ? 1 : 4;
    for (std::size_t c = 0; c < s.agents * s.types; ++c) {
        // With zero_one_in 1 no cell is zeroed; with 4, pick(1, 4) > 1 holds three times in four.
        const bool zero = zero_one_in > 1 && g.pick(1, zero_one_in) > 1;
        s.need.push_back(zero ? 0 : g.units(negative ? -2 : 0, 8, extremes));
        s.held.push_back(zero ? 0 : g.units(negative ? -2 : 0, 3, extremes));
    }
    // Free counts may be negative or extreme like the cells.
    for (std::size_t r = 0; r < s.types; ++r) s.work.push_back(g.units(negative ? -2 : 0, 3, extremes));
    return s;
}

const passes::SortedSwitch always_sorted{0, 0};
const passes::SortedSwitch never_sorted{0, std::numeric_limits<std::size_t>::max()};

}  // namespace

TEST(SafetyPasses, SortedNeedsGiveThePlainOrderOnEitherForm) {
    InputGenerator g(77);
    // For each random table the dense and sparse forms, each under both switch settings, must
    // reproduce plain_passes exactly, sequence and finished flags alike.
    for (int round = 0; round < 4000; ++round) {
        const IndexedState s = random_indexed_state(g);
        std::vector<std::uint8_t> finished;
        const auto sequence = plain_passes(s, finished);
        const passes::DenseRows dense(s.agents, s.types, s.need, s.held);
        // The sparse form drops zeros at random, so the same kind of table reaches the passes in
        // varying shapes.
        const passes::SparseRows sparse = as_sparse(s, g);
        const std::string where = "round " + std::to_string(round);
        for (const auto& outcome :
             {passes::run_passes(dense, s.work, always_sorted), passes::run_passes(dense, s.work, never_sorted),
              passes::run_passes(sparse, s.work, always_sorted), passes::run_passes(sparse, s.work, never_sorted)}) {
            ASSERT_EQ(outcome.sequence, sequence) << where;
            ASSERT_EQ(outcome.finished(), finished) << where;
        }
    }
}

// A row read from elsewhere (a hypothetical grant's) must act as if the table held it, whichever way the passes go.
TEST(SafetyPasses, AReplacedRowActsAsTheTableHoldingIt) {
    InputGenerator g(78);
    for (int round = 0; round < 4000; ++round) {
        const IndexedState kept = random_indexed_state(g);
        // An empty table has no row to replace.
        if (kept.agents == 0) continue;
        const std::size_t agent = static_cast<std::size_t>(g.pick(0, static_cast<int>(kept.agents) - 1));
        std::vector<Units> need(kept.types);
        std::vector<Units> held(kept.types);
        // The expected answer comes from a full copy with the new row written in, while the form
        // under test keeps the old table and takes the row separately.
        IndexedState replaced = kept;
        for (std::size_t r = 0; r < kept.types; ++r) {
            // Every fifth round draws the new row with extremes.
            need[r] = g.units(-2, 8, round % 5 == 0);
            held[r] = g.units(-1, 3, round % 5 == 0);
            replaced.need[agent * kept.types + r] = need[r];
            replaced.held[agent * kept.types + r] = held[r];
        }
        std::vector<std::uint8_t> finished;
        const auto sequence = plain_passes(replaced, finished);
        const passes::DenseRowsWithReplacedRow rows(passes::DenseRows(kept.agents, kept.types, kept.need, kept.held),
                                                    agent, need, held);
        // The default-constructed switch is tried alongside the two fixed settings.
        for (const passes::SortedSwitch sorted_switch : {always_sorted, never_sorted, passes::SortedSwitch{}}) {
            const auto outcome = passes::run_passes(rows, kept.work, sorted_switch);
            ASSERT_EQ(outcome.sequence, sequence) << "round " << round;
            ASSERT_EQ(outcome.finished(), finished) << "round " << round;
        }
    }
}

TEST(SafetyPasses, ReadySetFindsTheFirstMemberFromAnyPosition) {
    std::mt19937_64 rng(5);
    // Sizes on and just past 64 and 4096, plus 1 and 20000, probe the edges of the set's size.
    for (const std::size_t size : {1u, 63u, 64u, 65u, 4096u, 4097u, 20000u}) {
        passes::detail::ReadySet ready(size);
        std::set<std::size_t> reference;
        for (int step = 0; step < 20000; ++step) {
            const std::size_t index = std::uniform_int_distribution<std::size_t>(0, size - 1)(rng);
            // About one step in three erases, so members keep leaving while the set fills; erasing
            // an absent index must leave both sets agreeing.
            if (rng() % 3 == 0) {
                ready.erase(index);
                reference.erase(index);
            } else {
                ready.insert(index);
                reference.insert(index);
            }
            // from may equal size, one past the last index, where the answer must be kNone.
            const std::size_t from = std::uniform_int_distribution<std::size_t>(0, size)(rng);
            const auto expected = reference.lower_bound(from);
            // first_from must give the smallest member at or after from, as std::set::lower_bound
            // does, or kNone when there is none.
            ASSERT_EQ(ready.first_from(from), expected == reference.end() ? passes::detail::ReadySet::kNone : *expected)
                << "size " << size << " step " << step;
        }
    }
}
