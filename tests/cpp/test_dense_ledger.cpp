// DenseLedger: the manager's units as dense rows, whose test must give exactly what the safety checker gives on the
// same input, kept up to date by single-cell updates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "../../src/manager/dense_ledger.hpp"

namespace pallacorde {
namespace {

// A random input of the manager's shape: every agent in both agent maps, every type in both type maps.
SafetyCheckInput random_input(std::mt19937& random) {
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    SafetyCheckInput input;
    const int types = pick(0, 4);
    for (int t = 0; t < types; ++t) {
        const ResourceTypeId id = static_cast<ResourceTypeId>(pick(1, 40));
        input.total[id] = pick(0, 10);
        input.available[id] = pick(-2, 10);
        if (pick(0, 30) == 0) input.available[id] = std::numeric_limits<Units>::max();
    }
    const int agents = pick(0, 6);
    for (int a = 0; a < agents; ++a) {
        const AgentId id = static_cast<AgentId>(pick(1, 500));
        auto& max_need = input.max_need[id];
        auto& held = input.allocation[id];
        for (int e = pick(0, 5); e > 0; --e) max_need[static_cast<ResourceTypeId>(pick(1, 40))] = pick(-1, 8);
        for (int e = pick(0, 3); e > 0; --e) held[static_cast<ResourceTypeId>(pick(1, 40))] = pick(0, 4);
        if (pick(0, 30) == 0) max_need[static_cast<ResourceTypeId>(pick(1, 40))] = std::numeric_limits<Units>::max();
    }
    return input;
}

// Agents of the manager's shape in a chain: in list order each needs about what the agents after it give back,
// so that a pass finishes few of them and the passes go on by the sorted needs.
SafetyCheckInput chain_input(std::mt19937& random) {
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    SafetyCheckInput input;
    const int types = pick(1, 3);
    for (ResourceTypeId type = 1; type <= static_cast<ResourceTypeId>(types); ++type) {
        input.total[type] = 1000;
        input.available[type] = pick(0, 3);
    }
    const int agents = pick(20, 90);
    while (input.max_need.size() < static_cast<std::size_t>(agents)) {
        input.max_need[static_cast<AgentId>(pick(1, 1000))];
    }
    Units behind = static_cast<Units>(agents);  // agents from this one on in list order
    for (auto& [agent, max_need] : input.max_need) {
        auto& held = input.allocation[agent];
        --behind;
        for (const auto& [type, units] : input.total) {
            held[type] = pick(0, 9) == 0 ? 0 : pick(1, 2);
            max_need[type] = held[type] + behind + pick(-2, 0);
        }
    }
    return input;
}

// The ledger's test of the current state and of a grant to each of `grants_per_input` agents on each type, as the
// manager asks it (both registered), against the checker's on the same input.
void expect_checker_verdicts(std::mt19937& random, SafetyCheckInput (*make_input)(std::mt19937&), int rounds,
                             std::size_t grants_per_input) {
    const SafetyChecker checker;
    for (int round = 0; round < rounds; ++round) {
        const SafetyCheckInput input = make_input(random);
        DenseLedger ledger;
        ledger.rebuild(input);
        ledger.verify(input);
        const auto current = ledger.check(std::nullopt);
        const auto expected = checker.check_safety(input);
        ASSERT_EQ(current.is_safe, expected.is_safe) << round;
        ASSERT_EQ(current.safe_sequence, expected.safe_sequence) << round;
        ASSERT_EQ(ledger.reason(current), expected.reason) << round;
        std::size_t granted_agents = 0;
        for (const auto& [agent, unused] : input.max_need) {
            if (granted_agents++ == grants_per_input) break;
            for (const auto& [type, units] : input.total) {
                const Units quantity = std::uniform_int_distribution<Units>(0, 3)(random);
                const auto verdict =
                    ledger.check(DenseLedger::Grant{*ledger.row_of(agent), *ledger.column_of(type), quantity});
                const auto hypothetical = checker.check_hypothetical(input, agent, type, quantity);
                ASSERT_EQ(verdict.is_safe, hypothetical.is_safe) << round;
                ASSERT_EQ(verdict.safe_sequence, hypothetical.safe_sequence) << round;
                ASSERT_EQ(ledger.reason(verdict), hypothetical.reason) << round;
            }
        }
    }
}

TEST(DenseLedger, TestGivesWhatTheSafetyCheckerGives) {
    std::mt19937 random(7);
    expect_checker_verdicts(random, random_input, 3000, std::numeric_limits<std::size_t>::max());
}

TEST(DenseLedger, TestOfLongChainsGivesWhatTheSafetyCheckerGives) {
    std::mt19937 random(8);
    expect_checker_verdicts(random, chain_input, 300, 12);
}

TEST(DenseLedger, CellAndRowUpdatesKeepWhatARebuildGives) {
    SafetyCheckInput input;
    input.total = {{1, 10}, {2, 5}};
    input.available = {{1, 10}, {2, 5}};
    input.max_need = {{1, {{1, 4}}}, {2, {{2, 3}, {9, 1}}}};
    input.allocation = {{1, {}}, {2, {}}};
    DenseLedger ledger;
    EXPECT_TRUE(ledger.stale());
    ledger.rebuild(input);
    EXPECT_FALSE(ledger.known_safe());  // a rebuild knows nothing yet
    ledger.set_known_safe(true);
    EXPECT_TRUE(ledger.known_safe());

    input.allocation[1][1] = 3;
    input.available[1] = 7;
    ledger.set_cell(1, 1, 4, 3);
    ledger.set_free(1, 7);
    ledger.verify(input);
    EXPECT_TRUE(ledger.fits_free(*ledger.row_of(1)));  // needs 1 of type 1, 7 free

    input.max_need[2] = {{1, 9}};
    ledger.set_row(2, input.max_need[2], input.allocation[2]);
    ledger.verify(input);
    EXPECT_FALSE(ledger.fits_free(*ledger.row_of(2)));  // needs 9, 7 free

    ledger.set_cell(1, 9, 5, 5);  // a type without a column is ignored
    ledger.set_cell(3, 1, 5, 5);  // so is an agent without a row
    ledger.verify(input);

    const std::uint64_t epoch = ledger.epoch();
    ledger.forget_verdicts();
    EXPECT_FALSE(ledger.known_safe());
    EXPECT_GT(ledger.epoch(), epoch);
    ledger.mark_stale();
    EXPECT_TRUE(ledger.stale());
    EXPECT_FALSE(ledger.exact());
}

TEST(DenseLedger, UnitsNearTheLimitsAreNotExact) {
    SafetyCheckInput input;
    input.total = {{1, 10}};
    input.available = {{1, 10}};
    input.max_need = {{1, {{1, 4}}}};
    input.allocation = {{1, {}}};
    DenseLedger ledger;
    ledger.rebuild(input);
    EXPECT_TRUE(ledger.exact());
    ledger.set_cell(1, 1, std::numeric_limits<Units>::max(), 0);
    EXPECT_FALSE(ledger.exact());
    ledger.set_cell(1, 1, 4, 0);
    EXPECT_FALSE(ledger.exact());  // stays so until the next rebuild
    input.available[1] = Units{1} << 62;
    ledger.rebuild(input);
    EXPECT_FALSE(ledger.exact());
}

// The cell place_of remembers is forgotten when rows move: a removal moves the last row into the freed one, and
// a rebuild may place every row anew.
TEST(DenseLedger, ARememberedPlaceFollowsTheRowsThatMove) {
    SafetyCheckInput input;
    input.total = {{1, 10}, {2, 10}};
    input.available = input.total;
    for (AgentId agent = 1; agent <= 4; ++agent) {
        input.max_need[agent] = {{1, 2}};
        input.allocation[agent] = {};
    }
    DenseLedger ledger;
    ledger.rebuild(input);
    const auto is_fresh = [&](AgentId agent, ResourceTypeId type) {
        const auto place = ledger.place_of(agent, type);
        return place && place->row == ledger.row_of(agent) && place->column == ledger.column_of(type);
    };
    for (AgentId agent = 1; agent <= 4; ++agent) ASSERT_TRUE(is_fresh(agent, 2));
    // Whichever agent lies in the last row moves when another is removed.
    const AgentId moving = std::find_if(input.max_need.begin(), input.max_need.end(), [&](const auto& entry) {
                               return ledger.row_of(entry.first) == ledger.rows() - 1;
                           })->first;
    const AgentId removed = moving == 1 ? 2 : 1;
    ASSERT_TRUE(is_fresh(moving, 2));
    ledger.remove_row(removed);
    EXPECT_TRUE(is_fresh(moving, 2));
    EXPECT_FALSE(ledger.place_of(removed, 2).has_value());
    input.max_need.erase(removed);
    input.allocation.erase(removed);
    input.total[3] = 10;
    input.available[3] = 10;
    ledger.rebuild(input);
    for (const auto& [agent, units] : input.max_need) EXPECT_TRUE(is_fresh(agent, 3));
    EXPECT_TRUE(is_fresh(moving, 2));
}

// The rows are visited in ascending agent id, whatever order the input's maps yield them in, and keep that order
// through removals (which move the last row into the freed one) and additions (visited last).
TEST(DenseLedger, RowsAreVisitedInAscendingId) {
    SafetyCheckInput input;
    input.total = {{1, 10}};
    input.available = {{1, 10}};
    for (const AgentId agent : {7, 3, 5}) {
        input.max_need[agent] = {{1, 1}};
        input.allocation[agent] = {};
    }
    DenseLedger ledger;
    ledger.rebuild(input);
    const auto sequence = [&] { return ledger.check(std::nullopt).safe_sequence; };
    EXPECT_EQ(sequence(), (std::vector<AgentId>{3, 5, 7}));
    ledger.remove_row(3);
    EXPECT_EQ(sequence(), (std::vector<AgentId>{5, 7}));
    ledger.add_row(8, {{1, 1}}, {});
    ledger.add_row(9, {{1, 2}}, {{1, 1}});
    EXPECT_EQ(sequence(), (std::vector<AgentId>{5, 7, 8, 9}));
    ledger.remove_row(7);
    EXPECT_EQ(sequence(), (std::vector<AgentId>{5, 8, 9}));
    ledger.set_free(1, 0);
    EXPECT_EQ(ledger.reason(ledger.check(std::nullopt)),
              "Unsafe state: agents [5, 8, 9] cannot complete with available resources");
}

// Agents registered and deregistered as the manager does it: the ledger adds or removes one row, the new agent's
// (the highest id) visited last, and keeps what a rebuild gives, with the checker's
// verdicts, sequences and reasons. The state stays known to be safe through a deregistration and through a
// registration of an agent that can finish first, and only then.
TEST(DenseLedger, RowsAddedAndRemovedKeepWhatARebuildGives) {
    std::mt19937 random(11);
    const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    const SafetyChecker checker;
    for (int round = 0; round < 200; ++round) {
        SafetyCheckInput input;
        for (ResourceTypeId type = 1; type <= 3; ++type) {
            input.total[type] = 12;
            input.available[type] = pick(0, 6);
        }
        DenseLedger ledger;
        ledger.rebuild(input);
        AgentId next_id = 1;
        for (int step = 0; step < 40; ++step) {
            const bool was_known_safe = ledger.known_safe();
            const std::uint64_t epoch = ledger.epoch();
            if (input.max_need.empty() || pick(0, 2) > 0) {
                const AgentId agent = next_id++;
                ResourceUnits max_need;
                ResourceUnits held;
                for (const auto& [type, units] : input.total) {
                    max_need[type] = pick(0, 8);
                    if (pick(0, 1) == 1) held[type] = pick(0, 2);
                }
                input.max_need.emplace(agent, max_need);
                input.allocation[agent] = held;
                ledger.add_row(agent, max_need, held);
                EXPECT_EQ(ledger.known_safe(), was_known_safe && ledger.fits_free(*ledger.row_of(agent)));
                EXPECT_GT(ledger.epoch(), epoch);
            } else {
                auto victim = input.max_need.begin();
                std::advance(victim, pick(0, static_cast<int>(input.max_need.size()) - 1));
                const AgentId agent = victim->first;
                input.max_need.erase(victim);
                input.allocation.erase(agent);
                ledger.remove_row(agent);
                EXPECT_FALSE(ledger.row_of(agent).has_value());
                EXPECT_EQ(ledger.known_safe(), was_known_safe);
                EXPECT_GT(ledger.epoch(), epoch);
            }
            ledger.verify(input);
            ASSERT_EQ(ledger.rows(), input.max_need.size());
            const auto verdict = ledger.check(std::nullopt);
            const auto expected = checker.check_safety(input);
            ASSERT_EQ(verdict.is_safe, expected.is_safe) << round << " " << step;
            ASSERT_EQ(verdict.safe_sequence, expected.safe_sequence) << round << " " << step;
            ASSERT_EQ(ledger.reason(verdict), expected.reason) << round << " " << step;
            if (!input.max_need.empty()) {
                const AgentId agent =
                    std::next(input.max_need.begin(), pick(0, static_cast<int>(input.max_need.size()) - 1))->first;
                const auto grant = ledger.check(DenseLedger::Grant{*ledger.row_of(agent), *ledger.column_of(1), 1});
                const auto hypothetical = checker.check_hypothetical(input, agent, 1, 1);
                ASSERT_EQ(grant.safe_sequence, hypothetical.safe_sequence) << round << " " << step;
                ASSERT_EQ(ledger.reason(grant), hypothetical.reason) << round << " " << step;
            }
            // What the manager marks: a state found safe is known to be.
            ledger.set_known_safe(expected.is_safe);
        }
    }
}

}  // namespace
}  // namespace pallacorde
