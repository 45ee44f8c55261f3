/*
 * Tests of the AI resource descriptors: each is built with its own settings, then turned into a
 * generic Resource by `as_resource`, and the tests check the capacity, category and replenish
 * interval that come out. They cover defaults, each kind's capacity rule (a rate limiter adds its
 * burst allowance, an exclusive tool slot allows one user), enum values out of range, negative
 * capacities that throw, and the shared table of memory-unit names, read from one thread and from
 * many.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "pallacorde/ai/memory_pool.hpp"
#include "pallacorde/ai/rate_limiter.hpp"
#include "pallacorde/ai/token_budget.hpp"
#include "pallacorde/ai/tool_slot.hpp"

namespace pallacorde::ai {
namespace {

using namespace std::chrono_literals;
using WindowType = RateLimiter::WindowType;
using AccessMode = ToolSlot::AccessMode;
using MemoryUnit = MemoryPool::MemoryUnit;

// The int64 limits, used to push a rate limiter's base limit plus burst allowance past either end
// of the range.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The values a descriptor holds when only its constructor ran: ratio 0.5, no burst, no sublimits,
// no usage estimate or fallback, and "LRU" eviction with a 0.3 fragmentation threshold.
TEST(AiDescriptors, Defaults) {
    const TokenBudget budget(1, "gpt", 1000, 60s);
    EXPECT_EQ(budget.input_output_ratio(), 0.5);
    const RateLimiter limiter(2, "openai", 100, WindowType::PerMinute);
    EXPECT_EQ(limiter.burst_allowance(), 0);
    EXPECT_TRUE(limiter.endpoint_sublimits().empty());
    const ToolSlot slot(3, "browser", AccessMode::SharedRead, 2);
    EXPECT_FALSE(slot.estimated_usage_duration());
    EXPECT_FALSE(slot.fallback_tool());
    const MemoryPool pool(4, "cache", 512, MemoryUnit::Megabytes);
    EXPECT_EQ(pool.eviction_policy(), "LRU");
    EXPECT_EQ(pool.fragmentation_threshold(), 0.3);
}

TEST(AiDescriptors, AsResourceTable) {
    RateLimiter limiter(2, "openai", 100, WindowType::PerMinute);
    limiter.set_burst_allowance(20);
    limiter.add_endpoint_sublimit("/chat", 10);

    // One row per descriptor kind: the Resource it builds and the fields that Resource is expected
    // to carry; only a token budget and a rate limiter get a replenish interval.
    struct Case {
        const char* name;
        Resource resource;
        std::uint64_t id;
        std::string resource_name;
        ResourceCategory category;
        std::int64_t capacity;
        std::optional<Duration> interval;
    };
    // The rate limiter's capacity is its limit plus burst, 100 + 20 = 120; its "/chat" sublimit of
    // 10 leaves the capacity unchanged.
    const Case cases[] = {
        {"token budget", TokenBudget(1, "gpt", 60000, 60s).as_resource(), 1, "gpt", ResourceCategory::TokenBudget,
         60000, 60s},
        {"rate limiter", limiter.as_resource(), 2, "openai", ResourceCategory::ApiRateLimit, 120, 60s},
        {"tool slot", ToolSlot(3, "browser", AccessMode::Concurrent, 4).as_resource(), 3, "browser",
         ResourceCategory::ToolSlot, 4, std::nullopt},
        {"memory pool", MemoryPool(4, "cache", 512, MemoryUnit::Kilobytes).as_resource(), 4, "cache",
         ResourceCategory::MemoryPool, 512, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.resource.id(), c.id) << c.name;
        EXPECT_EQ(c.resource.name(), c.resource_name) << c.name;
        EXPECT_EQ(c.resource.category(), c.category) << c.name;
        EXPECT_EQ(c.resource.total_capacity(), c.capacity) << c.name;
        EXPECT_EQ(c.resource.allocated(), 0) << c.name;
        EXPECT_EQ(c.resource.replenish_interval(), c.interval) << c.name;
        EXPECT_FALSE(c.resource.cost_per_unit()) << c.name;
    }
}

// Each call builds a new Resource: 100 units allocated on the first are not seen on the second,
// and a later burst change of -30 gives 100 - 30 = 70 only on Resources built after it.
TEST(AiDescriptors, AsResourceBuildsIndependentResources) {
    MemoryPool pool(4, "cache", 512, MemoryUnit::Bytes);
    Resource first = pool.as_resource();
    first.allocate(100);
    const Resource second = pool.as_resource();
    EXPECT_EQ(second.allocated(), 0);

    RateLimiter limiter(2, "api", 100, WindowType::PerSecond);
    const Resource before = limiter.as_resource();
    limiter.set_burst_allowance(-30);
    EXPECT_EQ(before.total_capacity(), 100);
    EXPECT_EQ(limiter.as_resource().total_capacity(), 70);
}

// The rate is tokens over the window in seconds: 60000 / 60 s = 1000 and 1000 / 0.5 s = 2000; a
// zero or negative window gives 0 instead of dividing by it, and the input-output ratio leaves the
// rate alone.
TEST(TokenBudget, RatePerSecond) {
    EXPECT_EQ(TokenBudget(1, "t", 60000, 60s).tokens_per_second_rate(), 1000.0);
    EXPECT_EQ(TokenBudget(1, "t", 1000, 500ms).tokens_per_second_rate(), 2000.0);
    for (Duration window : {Duration(0), Duration(-5s)}) {
        const TokenBudget budget(1, "t", 100, window);
        EXPECT_EQ(budget.tokens_per_second_rate(), 0.0);
        EXPECT_EQ(budget.as_resource().replenish_interval(), window);  // set whatever its value
    }
    TokenBudget budget(1, "t", 100, 1s);
    budget.set_input_output_ratio(7.5);
    EXPECT_EQ(budget.input_output_ratio(), 7.5);
    EXPECT_EQ(budget.tokens_per_second_rate(), 100.0);
}

TEST(RateLimiter, WindowLengths) {
    struct Case {
        int window;
        Duration length;
    };
    // Values 0 to 3 map to a second, a minute, an hour and a day; any other value, 4, 7, -1 or the
    // lowest int, falls back to a minute.
    const Case cases[] = {{0, 1s},  {1, 60s}, {2, 3600s}, {3, 86400s},
                          {4, 60s}, {7, 60s}, {-1, 60s},  {std::numeric_limits<int>::min(), 60s}};
    for (const Case c : cases) {
        const RateLimiter limiter(1, "api", 10, static_cast<WindowType>(c.window));
        EXPECT_EQ(limiter.window_to_duration(), c.length) << c.window;
        EXPECT_EQ(limiter.as_resource().replenish_interval(), c.length) << c.window;
    }
}

// A limit plus burst beyond the top of the range stays at kMax; at the low end the capacity is
// still negative, so building the Resource throws.
TEST(RateLimiter, CapacitySaturatesAtTheInt64Limits) {
    RateLimiter limiter(1, "api", kMax, WindowType::PerHour);
    limiter.set_burst_allowance(1);
    EXPECT_EQ(limiter.as_resource().total_capacity(), kMax);
    limiter.set_burst_allowance(kMax);
    EXPECT_EQ(limiter.as_resource().total_capacity(), kMax);

    RateLimiter negative(1, "api", kMin, WindowType::PerHour);
    negative.set_burst_allowance(-1);
    EXPECT_THROW(negative.as_resource(), std::invalid_argument);
}

// Sublimits are keyed by the exact endpoint text, so "/Chat" is a second entry, while a second
// "/chat" replaces 10 with 25.
TEST(RateLimiter, EndpointSublimitsAreReplacedPerEndpoint) {
    RateLimiter limiter(1, "api", 100, WindowType::PerMinute);
    limiter.add_endpoint_sublimit("/chat", 10);
    limiter.add_endpoint_sublimit("/chat", 25);
    limiter.add_endpoint_sublimit("/Chat", 5);
    EXPECT_EQ(limiter.endpoint_sublimits().size(), 2u);
    EXPECT_EQ(limiter.endpoint_sublimits().at("/chat"), 25);
    EXPECT_EQ(limiter.as_resource().total_capacity(), 100);
}

TEST(ToolSlot, ExclusiveForcesOneUser) {
    struct Case {
        AccessMode mode;
        std::int64_t given;
        std::int64_t kept;
    };
    // An exclusive slot keeps one user whatever count it is given; the other modes keep the count
    // as given, even 0 or -1.
    const Case cases[] = {{AccessMode::Exclusive, 5, 1},  {AccessMode::Exclusive, 0, 1},
                          {AccessMode::Exclusive, -3, 1}, {AccessMode::SharedRead, 5, 5},
                          {AccessMode::SharedRead, 0, 0}, {AccessMode::Concurrent, -1, -1}};
    for (const Case c : cases) {
        const ToolSlot slot(1, "tool", c.mode, c.given);
        EXPECT_EQ(slot.access_mode(), c.mode);
        EXPECT_EQ(slot.max_concurrent_users(), c.kept) << c.given;
    }
    EXPECT_EQ(ToolSlot(1, "tool", AccessMode::Exclusive, 5).as_resource().total_capacity(), 1);
}

// Each setter replaces the earlier value, and a fallback of 0 is held as a value, not as an empty
// one.
TEST(ToolSlot, OptionalsKeepTheLastValue) {
    ToolSlot slot(1, "tool", AccessMode::Concurrent, 3);
    slot.set_estimated_usage_duration(5s);
    slot.set_estimated_usage_duration(7s);
    slot.set_fallback_tool(9);
    slot.set_fallback_tool(0);
    EXPECT_EQ(slot.estimated_usage_duration(), Duration(7s));
    EXPECT_EQ(slot.fallback_tool(), 0u);
}

TEST(AiDescriptors, NegativeCapacitiesThrowInvalidArgument) {
    RateLimiter limiter(2, "api", 10, WindowType::PerMinute);
    limiter.set_burst_allowance(-11);
    // Each builder ends with a negative capacity: -1 tokens, 10 - 11 = -1 from the burst, and -1,
    // -2 and -1 for the slots and the pool.
    const std::vector<std::function<Resource()>> builders = {
        [] { return TokenBudget(1, "t", -1, 1s).as_resource(); },
        [&] { return limiter.as_resource(); },
        [] { return ToolSlot(3, "tool", AccessMode::Concurrent, -1).as_resource(); },
        [] { return ToolSlot(3, "tool", AccessMode::SharedRead, -2).as_resource(); },
        [] { return MemoryPool(4, "pool", -1, MemoryUnit::Bytes).as_resource(); },
    };
    for (std::size_t i = 0; i < builders.size(); ++i) {
        // A builder that returns counts as a failure; an exception of another type leaves the loop
        // and fails the test.
        try {
            builders[i]();
            ADD_FAILURE() << "no exception from builder " << i;
        } catch (const std::invalid_argument& error) {
            EXPECT_STREQ(error.what(), "Resource total_capacity must be non-negative") << i;
        }
    }
    EXPECT_EQ(limiter.burst_allowance(), -11);  // the descriptor is unchanged
    // A capacity of exactly 0 is accepted.
    EXPECT_EQ(TokenBudget(1, "t", 0, 1s).as_resource().total_capacity(), 0);
}

TEST(MemoryPool, UnitNames) {
    struct Case {
        int unit;
        const char* name;
    };
    // The casts reach values past the named units, and each of those reads "Unknown".
    const Case cases[] = {{0, "Bytes"},   {1, "KB"},      {2, "MB"},      {3, "Tokens"},
                          {4, "Entries"}, {5, "Unknown"}, {9, "Unknown"}, {-1, "Unknown"}};
    for (const Case c : cases) {
        EXPECT_EQ(MemoryPool(1, "p", 1, static_cast<MemoryUnit>(c.unit)).unit_name(), c.name) << c.unit;
    }
    // One process-wide table: every pool with the unit shares the same text.
    const MemoryPool a(1, "a", 1, MemoryUnit::Tokens);
    const MemoryPool b(2, "b", 1, MemoryUnit::Tokens);
    // Equal addresses show that both pools return a reference to one stored string, not a copy
    // each.
    EXPECT_EQ(&a.unit_name(), &b.unit_name());
}

// Eight threads read the name at once; the pointer is taken from a temporary pool and still read
// after the join, which holds because the text lives in the shared table and not in the pool.
TEST(MemoryPool, UnitNamesFromManyThreads) {
    std::vector<std::thread> threads;
    std::vector<const std::string*> seen(8);
    for (std::size_t i = 0; i < seen.size(); ++i) {
        threads.emplace_back([&seen, i] { seen[i] = &MemoryPool(1, "p", 1, MemoryUnit::Entries).unit_name(); });
    }
    for (auto& thread : threads) thread.join();
    for (const std::string* name : seen) {
        EXPECT_EQ(name, seen.front());
        EXPECT_EQ(*name, "Entries");
    }
}

// The setters accept an empty policy and a negative threshold as given, and neither touches the
// unit or the capacity of later Resources.
TEST(MemoryPool, SettersStoreValuesUnchecked) {
    MemoryPool pool(1, "p", 64, MemoryUnit::Entries);
    const Resource before = pool.as_resource();
    pool.set_eviction_policy("");
    pool.set_fragmentation_threshold(-2.5);
    EXPECT_EQ(pool.eviction_policy(), "");
    EXPECT_EQ(pool.fragmentation_threshold(), -2.5);
    EXPECT_EQ(pool.unit(), MemoryUnit::Entries);
    EXPECT_EQ(before.total_capacity(), 64);
    EXPECT_EQ(pool.as_resource().total_capacity(), 64);
}

}  // namespace
}  // namespace pallacorde::ai
