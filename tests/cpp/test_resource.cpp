/*
 * Tests the unit bookkeeping of Resource and Agent: capacity checks, allocation that is not
 * checked against capacity, releases that clamp at zero, remaining need against a declared
 * maximum, and copying. The last two tests drive int64 unit arithmetic to its limits and expect it
 * to saturate there instead of wrapping.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "pallacorde/resource.hpp"

using namespace pallacorde;

TEST(Resource, CapacityRules) {
    // Zero capacity is accepted and leaves nothing available.
    EXPECT_EQ(Resource(1, "empty", ResourceCategory::Custom, 0).available(), 0);
    try {
        // The constructor rejects a negative capacity with std::invalid_argument.
        Resource(1, "bad", ResourceCategory::Custom, -1);
        FAIL() << "negative capacity accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Resource total_capacity must be non-negative");
    }

    Resource r(7, "tokens", ResourceCategory::TokenBudget, 10);
    r.allocate(4);
    // With 4 allocated, capacity may shrink to exactly 4 but not to 3, and the refused change
    // leaves it at 4.
    EXPECT_TRUE(r.set_total_capacity(4));
    EXPECT_FALSE(r.set_total_capacity(3));
    EXPECT_EQ(r.total_capacity(), 4);

    Resource unused(8, "pool", ResourceCategory::MemoryPool, 0);
    // With nothing allocated, the setter accepts -5, which the constructor would refuse, and
    // available becomes -5.
    EXPECT_TRUE(unused.set_total_capacity(-5));
    EXPECT_EQ(unused.available(), -5);
}

TEST(Resource, AllocationIsUncheckedAndReleaseClampsAtZero) {
    Resource r(1, "api", ResourceCategory::ApiRateLimit, 10);
    // Allocating 15 of 10 succeeds: available is 10 - 15 = -5.
    r.allocate(15);
    EXPECT_EQ(r.allocated(), 15);
    EXPECT_EQ(r.available(), -5);
    // Returning 20 when 15 are held clamps allocated at 0.
    r.deallocate(20);
    EXPECT_EQ(r.allocated(), 0);
    EXPECT_FALSE(r.replenish_interval().has_value());
    r.set_replenish_interval(std::chrono::seconds(-1));
    r.set_cost_per_unit(0.25);
    const Resource copy = r;
    // A copy keeps the interval, stored as -1s = -1,000,000,000ns, and the cost per unit.
    EXPECT_EQ(copy.replenish_interval(), std::chrono::nanoseconds(-1'000'000'000));
    EXPECT_EQ(copy.cost_per_unit(), 0.25);
}

TEST(Agent, RemainingNeed) {
    Agent agent(1, "coder", 50);
    agent.declare_max_need(3, 5);
    agent.allocate(3, 2);
    agent.allocate(4, 2);
    // The declared maximum 5 minus the holding 2 gives 3.
    EXPECT_EQ(agent.remaining_need(3), 3);
    EXPECT_EQ(agent.remaining_need(4), -2);  // held without a declared maximum
    // A type neither declared nor held has need 0.
    EXPECT_EQ(agent.remaining_need(5), 0);
    agent.declare_max_need(3, 4);
    agent.declare_max_need(3, 2);
    // A later declaration replaces the earlier one, even when it lowers the maximum.
    EXPECT_EQ(agent.max_needs().at(3), 2);
}

TEST(Agent, AllocationAndStateLifecycle) {
    Agent agent(2, "reviewer", 100);
    EXPECT_EQ(agent.state(), AgentState::Registered);
    // A zero allocation still creates an entry, with value 0, and moves the agent from Registered
    // to Active.
    agent.allocate(3, 0);
    EXPECT_EQ(agent.current_allocation().at(3), 0);
    EXPECT_EQ(agent.state(), AgentState::Active);

    agent.allocate(3, 2);
    // Returning exactly the holding removes the entry instead of leaving a 0.
    agent.deallocate(3, 2);
    EXPECT_FALSE(agent.current_allocation().contains(3));
    agent.allocate(3, 2);
    // Returning more than held also removes the entry rather than going negative.
    agent.deallocate(3, 5);
    EXPECT_FALSE(agent.current_allocation().contains(3));
    // Returning a type never held changes nothing.
    agent.deallocate(7, 1);
    EXPECT_TRUE(agent.current_allocation().empty());
    // The state stays Active after every holding is returned.
    EXPECT_EQ(agent.state(), AgentState::Active);

    agent.set_model_identifier("model-x");
    agent.set_task_description("review");
    const Agent copy = agent;
    EXPECT_EQ(copy.model_identifier(), "model-x");
    EXPECT_EQ(copy.task_description(), "review");
    EXPECT_EQ(copy.state(), AgentState::Active);
}

// Holdings and capacities near the limits of the unit type clamp there instead of overflowing (which would be
// undefined behaviour).
constexpr std::int64_t kMaxUnits = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinUnits = std::numeric_limits<std::int64_t>::min();

TEST(Agent, UnitArithmeticSaturatesAtTheLimits) {
    Agent agent(1, "hoarder", 50);
    // max + 1 stays at max instead of wrapping to the minimum.
    agent.allocate(1, kMaxUnits);
    agent.allocate(1, 1);
    EXPECT_EQ(agent.current_allocation().at(1), kMaxUnits);
    agent.allocate(1, kMaxUnits);
    EXPECT_EQ(agent.current_allocation().at(1), kMaxUnits);
    EXPECT_EQ(agent.remaining_need(1), -kMaxUnits);  // no declared maximum: minus the holding

    agent.allocate(2, kMinUnits);
    agent.allocate(2, -1);
    EXPECT_EQ(agent.current_allocation().at(2), kMinUnits);
    // 0 - min would overflow, since -min does not fit in int64, so the result clamps to max.
    EXPECT_EQ(agent.remaining_need(2), kMaxUnits);  // 0 minus the most negative holding

    agent.declare_max_need(3, kMaxUnits);
    agent.allocate(3, -1);
    // max - (-1) would overflow and clamps to max.
    EXPECT_EQ(agent.remaining_need(3), kMaxUnits);
    agent.declare_max_need(4, kMinUnits);
    agent.allocate(4, 1);
    // min - 1 would overflow and clamps to min.
    EXPECT_EQ(agent.remaining_need(4), kMinUnits);

    // Returning units from a negative holding: the holding clamps at the lower limit and is removed.
    agent.allocate(5, -5);
    // -5 - max would fall below min, so the holding clamps there.
    agent.deallocate(5, kMaxUnits);
    EXPECT_FALSE(agent.current_allocation().contains(5));
    // Returning a negative count adds to the holding, up to the upper limit.
    agent.deallocate(1, -1);
    EXPECT_EQ(agent.current_allocation().at(1), kMaxUnits);
}

TEST(Resource, UnitArithmeticSaturatesAtTheLimits) {
    Resource full(1, "full", ResourceCategory::Custom, kMaxUnits);
    full.allocate(kMaxUnits);
    // max + 1 stays at max, so available is max - max = 0.
    full.allocate(1);
    EXPECT_EQ(full.allocated(), kMaxUnits);
    EXPECT_EQ(full.available(), 0);

    Resource owed(2, "owed", ResourceCategory::Custom, kMaxUnits);
    owed.allocate(-1);
    // max - (-1) would overflow, so available clamps to max.
    EXPECT_EQ(owed.available(), kMaxUnits);
    owed.allocate(kMinUnits);
    // -1 + min would fall below min and clamps there.
    EXPECT_EQ(owed.allocated(), kMinUnits);

    Resource held(3, "held", ResourceCategory::Custom, 10);
    held.allocate(5);
    // 5 - min would overflow upwards, so allocated clamps to max and available becomes 10 - max.
    held.deallocate(kMinUnits);  // returning a negative count adds, up to the upper limit
    EXPECT_EQ(held.allocated(), kMaxUnits);
    EXPECT_EQ(held.available(), 10 - kMaxUnits);
}
