/*
 * Exercises DemandEstimator as a black box: data goes in through record_request and
 * record_allocation_level, and comes back out through get_stats, estimate_max_need and
 * estimate_all_max_needs. DemandEstimatorAccess reaches the estimator's live settings and its log
 * of changes. The cases pin the confidence-to-k mapping, the UsageStats moments, the estimate rule
 * with its cold start, caps, floors and saturation, the ring window and how it is sized, the
 * demand modes, and what a failed allocation leaves behind. A seeded random run compares every
 * pair's statistics with a map-based model kept in this file, and a threaded run checks that
 * concurrent recordings lose no request.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "pallacorde/demand_estimator.hpp"
#include "pallacorde/internal/demand_estimator_access.hpp"

namespace pallacorde {
namespace {

using internal::DemandEstimatorAccess;
using internal::EstimateChanges;

// Used for single requests at the edges of the range: doubling kMax saturates at kMax instead of
// wrapping, and kMin is floored to 1.
constexpr Units kMax = std::numeric_limits<Units>::max();
constexpr Units kMin = std::numeric_limits<Units>::min();

// The tolerance of 4.5e-4 lets an approximation pass; the last check pins its own value at 0.95,
// 1.6452, which lies about 3.5e-4 above the exact 1.644854.
TEST(ConfidenceToK, MatchesNormalQuantiles) {
    struct Case {
        double confidence;
        double quantile;  // exact one-sided normal quantile
    };
    for (const Case c : {Case{0.9, 1.281552}, Case{0.95, 1.644854}, Case{0.99, 2.326348}, Case{0.75, 0.674490}}) {
        EXPECT_NEAR(DemandEstimator::confidence_to_k(c.confidence), c.quantile, 4.5e-4) << c.confidence;
    }
    EXPECT_NEAR(DemandEstimator::confidence_to_k(0.95), 1.6452, 1e-4);
}

// Confidence at or below 0.5 maps to a k of 0, and confidence from 0.9999 up maps to 3.719, even
// past 1; just above 0.5 k is already positive.
TEST(ConfidenceToK, HasFixedValuesBeyondItsLimits) {
    for (double low : {0.5, 0.3, 0.0, -1.0}) EXPECT_EQ(DemandEstimator::confidence_to_k(low), 0.0) << low;
    for (double high : {0.9999, 0.99999, 1.0, 2.0}) EXPECT_EQ(DemandEstimator::confidence_to_k(high), 3.719) << high;
    EXPECT_GT(DemandEstimator::confidence_to_k(0.5000001), 0.0);
    EXPECT_NEAR(DemandEstimator::confidence_to_k(0.99989999), 3.719, 1e-3);  // continuous at the upper limit
}

// The variance is the sample one, dividing by count minus one: samples 2 and 4 give (20 - 6*6/2) /
// 1 = 2, and a count of one gives 0 instead of a division by zero.
TEST(UsageStats, MeanVarianceAndDeviation) {
    UsageStats stats;
    EXPECT_EQ(stats.mean(), 0.0);
    EXPECT_EQ(stats.variance(), 0.0);
    stats.count = 1;
    stats.sum = 4.0;
    stats.sum_sq = 16.0;
    EXPECT_EQ(stats.mean(), 4.0);
    EXPECT_EQ(stats.stddev(), 0.0);
    stats.count = 2;
    stats.sum = 6.0;
    stats.sum_sq = 20.0;  // samples 2 and 4
    EXPECT_DOUBLE_EQ(stats.variance(), 2.0);
    EXPECT_DOUBLE_EQ(stats.stddev(), std::sqrt(2.0));
    // 17.9 is 0.1 below 6*6/2 = 18, and stddev follows the variance down to 0.
    stats.sum_sq = 17.9;  // rounding noise below the squared mean: clamped
    EXPECT_EQ(stats.variance(), 0.0);
    EXPECT_EQ(stats.stddev(), 0.0);
}

// One scenario for the estimate rule: request sizes recorded in order, then allocation levels, all
// on agent 1 and resource 2, and the estimate expected at the given confidence.
struct EstimateCase {
    const char* name;
    std::vector<Units> requests;
    std::vector<Units> levels;
    double confidence;
    Units expected;
};

// {2, 4} has mean 3 and stddev sqrt(2), so at k near 1.645 the bound is 5.33, rounded up to 6.
// {1..5} at 0.9 has variance 10/4 and gives 3 + 1.2816*1.581 = 5.03, so 6; at 0.5 k is 0 and the
// mean 3 is lifted to the largest request, 5. A single request is multiplied by the cold-start
// headroom (3 gives 6), with no cap. Results below 1 become 1. Levels of 3 and 4 cap at 5 and 6; a
// level of 0 caps nothing.
TEST(DemandEstimator, EstimateRule) {
    const EstimateCase cases[] = {
        {"no data", {}, {}, 0.95, 1},
        {"one request doubles it", {3}, {}, 0.95, 6},
        {"one request of zero", {0}, {}, 0.95, 1},
        {"one negative request", {-2}, {}, 0.95, 1},
        {"one request ignores the cap", {3}, {1}, 0.95, 6},
        {"mean plus k sigma", {2, 4}, {}, 0.95, 6},
        {"capped by the highest holding", {2, 4}, {3}, 0.95, 5},
        {"no spread", {5, 5, 5}, {}, 0.99, 5},
        {"cap below the largest request", {10, 10}, {4}, 0.95, 6},
        {"one to five at 0.9", {1, 2, 3, 4, 5}, {}, 0.9, 6},
        {"low confidence uses the largest request", {1, 2, 3, 4, 5}, {}, 0.5, 5},
        {"level only", {}, {7}, 0.95, 1},
        {"level below one sets no cap", {2, 4}, {0}, 0.95, 6},
        {"one huge request saturates", {kMax}, {}, 0.95, kMax},
        {"one hugely negative request", {kMin}, {}, 0.95, 1},
    };
    for (const EstimateCase& c : cases) {
        DemandEstimator estimator(AdaptiveConfig{});
        for (Units q : c.requests) estimator.record_request(1, 2, q);
        for (Units level : c.levels) estimator.record_allocation_level(1, 2, level);
        EXPECT_EQ(estimator.estimate_max_need(1, 2, c.confidence), c.expected) << c.name;
        const auto all = estimator.estimate_all_max_needs(c.confidence);
        // A pair exists once anything is recorded for it, even a level alone, so only the case
        // with no recordings leaves the map of all estimates empty.
        if (c.requests.empty() && c.levels.empty()) {
            EXPECT_TRUE(all.empty()) << c.name;
        } else {
            EXPECT_EQ(all.at(1).at(2), c.expected) << c.name;
        }
    }
}

// A pair with no requests gets the cold-start default exactly as configured, even 0 or negative,
// unlike computed estimates, which are floored at 1; a level alone does not change that.
TEST(DemandEstimator, ConfiguredDefaultsAndSaturation) {
    for (Units cold : {Units{1}, Units{0}, Units{-3}}) {
        AdaptiveConfig config;
        config.cold_start_default_demand = cold;
        DemandEstimator estimator(config);
        EXPECT_EQ(estimator.estimate_max_need(9, 9, 0.95), cold);
        estimator.record_allocation_level(9, 9, 4);
        EXPECT_EQ(estimator.estimate_all_max_needs(0.95).at(9).at(9), cold);
    }
    struct Case {
        double headroom;
        Units expected;
    };
    // Headroom applied to a single request of 3: a huge or infinite product saturates at kMax, a
    // hugely negative one is floored to 1, and NaN gives kMax.
    for (const Case c : {Case{1e300, kMax}, Case{-1e300, 1}, Case{std::numeric_limits<double>::infinity(), kMax},
                         Case{std::nan(""), kMax}}) {
        AdaptiveConfig config;
        config.cold_start_headroom_factor = c.headroom;
        DemandEstimator estimator(config);
        estimator.record_request(1, 1, 3);
        EXPECT_EQ(estimator.estimate_max_need(1, 1, 0.95), c.expected) << c.headroom;
    }
    DemandEstimator estimator(AdaptiveConfig{});
    estimator.record_request(1, 1, 2);
    estimator.record_request(1, 1, 4);
    // With two requests the NaN goes through the mean plus k sigma path, not the cold start, and
    // still saturates.
    EXPECT_EQ(estimator.estimate_max_need(1, 1, std::nan("")), kMax);  // never understates
}

// With three slots, sizes 1, 2 and 3 fill slots 0 to 2, and 4 overwrites slot 0, leaving [4, 2, 3]
// with the next write at slot 1. Count, sum (10), sum of squares (30) and the largest request
// cover all four requests, not just the window.
TEST(DemandEstimator, WindowKeepsTheMostRecentSizes) {
    AdaptiveConfig config;
    config.history_window_size = 3;
    DemandEstimator estimator(config);
    for (Units q : {1, 2, 3, 4}) estimator.record_request(1, 1, q);
    auto stats = estimator.get_stats(1, 1);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->window, (std::vector<Units>{4, 2, 3}));
    EXPECT_EQ(stats->window_head, 1u);
    EXPECT_EQ(stats->window_count, 3u);
    EXPECT_EQ(stats->count, 4u);
    EXPECT_EQ(stats->sum, 10.0);
    EXPECT_EQ(stats->sum_sq, 30.0);
    EXPECT_EQ(stats->max_single_request, 4);

    // A new pair's window is allocated at full size and zero-filled: one request leaves [7, 0, 0]
    // with head 1 and count 1.
    estimator.record_request(1, 2, 7);
    stats = estimator.get_stats(1, 2);
    EXPECT_EQ(stats->window, (std::vector<Units>{7, 0, 0}));
    EXPECT_EQ(stats->window_head, 1u);
    EXPECT_EQ(stats->window_count, 1u);

    // The window is sized once: a later setting reaches only pairs without a window yet.
    DemandEstimatorAccess::settings(estimator).history_window_size = 5;
    estimator.record_request(1, 1, 5);
    estimator.record_request(2, 1, 5);
    EXPECT_EQ(estimator.get_stats(1, 1)->window.size(), 3u);
    EXPECT_EQ(estimator.get_stats(2, 1)->window.size(), 5u);
}

// With no slots the window stays empty and its head and count stay 0, while the running totals
// still take every size: 2 + 4 - 1 = 5, largest 4.
TEST(DemandEstimator, ZeroWindowStillCountsRequests) {
    AdaptiveConfig config;
    config.history_window_size = 0;
    DemandEstimator estimator(config);
    for (Units q : {2, 4, -1}) estimator.record_request(1, 1, q);
    const auto stats = estimator.get_stats(1, 1);
    ASSERT_TRUE(stats);
    EXPECT_TRUE(stats->window.empty());
    EXPECT_EQ(stats->window_head, 0u);
    EXPECT_EQ(stats->window_count, 0u);
    EXPECT_EQ(stats->count, 3u);
    EXPECT_EQ(stats->sum, 5.0);
    EXPECT_EQ(stats->max_single_request, 4);
}

// A window too large to allocate fails the recording with std::bad_alloc and leaves the statistics as they were.
TEST(DemandEstimator, UnallocatableWindowChangesNothing) {
    DemandEstimator estimator(AdaptiveConfig{});
    estimator.record_request(1, 1, 4);           // a pair with its window
    estimator.record_allocation_level(1, 2, 3);  // a pair without a window yet
    // Changes the live settings, so only a pair that must still create its window asks for 2^62
    // slots.
    DemandEstimatorAccess::settings(estimator).history_window_size = std::size_t{1} << 62;

    EXPECT_THROW(estimator.record_request(2, 1, 5), std::bad_alloc);  // a new agent
    EXPECT_THROW(estimator.record_request(1, 3, 5), std::bad_alloc);  // a new pair of a known agent
    // A pair made by a level alone has no window yet, so its first request must allocate one and
    // fails like a new pair.
    EXPECT_THROW(estimator.record_request(1, 2, 5), std::bad_alloc);  // a pair whose window is still empty
    // After the throws neither the new agent nor the new pair remains, and pair (1,2) keeps count
    // 0, its level 3 and an empty window.
    EXPECT_FALSE(estimator.get_stats(2, 1));
    EXPECT_FALSE(estimator.get_stats(1, 3));
    const auto untouched = estimator.get_stats(1, 2);
    ASSERT_TRUE(untouched);
    EXPECT_EQ(untouched->count, 0u);
    EXPECT_EQ(untouched->max_cumulative, 3);
    EXPECT_TRUE(untouched->window.empty());
    const auto estimates = estimator.estimate_all_max_needs(0.95);
    // Only agent 1 is estimated, with its two pairs: the failed calls added no agent and no pair.
    EXPECT_EQ(estimates.size(), 1u);
    EXPECT_EQ(estimates.at(1).size(), 2u);

    // A pair that has its window goes on recording into it.
    estimator.record_request(1, 1, 6);
    EXPECT_EQ(estimator.get_stats(1, 1)->count, 2u);
    // Its window keeps the 50 slots it was given before the setting changed.
    EXPECT_EQ(estimator.get_stats(1, 1)->window.size(), 50u);
}

TEST(DemandEstimator, AllocationLevelsOnlyRise) {
    DemandEstimator estimator(AdaptiveConfig{});
    EXPECT_FALSE(estimator.get_stats(1, 1));
    estimator.record_allocation_level(1, 1, 5);
    estimator.record_allocation_level(1, 1, 3);
    // A level only raises max_cumulative, which starts at 0: 5 then 3 leaves 5, and -4 on a fresh
    // pair leaves 0 but still creates the pair, which is then estimated.
    estimator.record_allocation_level(1, 2, -4);
    auto stats = estimator.get_stats(1, 1);
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->count, 0u);
    EXPECT_EQ(stats->max_cumulative, 5);
    EXPECT_TRUE(stats->window.empty());
    EXPECT_EQ(estimator.get_stats(1, 2)->max_cumulative, 0);
    EXPECT_EQ(estimator.estimate_all_max_needs(0.95).at(1).size(), 2u);
}

// An agent with no mode of its own reports the configured default; set_agent_demand_mode stores
// whatever it is given, and clear_agent drops the agent's mode and all its pairs, doing nothing
// for an unknown agent.
TEST(DemandEstimator, ModesAndClearing) {
    AdaptiveConfig config;
    config.default_demand_mode = DemandMode::Hybrid;
    DemandEstimator estimator(config);
    EXPECT_EQ(estimator.get_agent_demand_mode(1), DemandMode::Hybrid);
    estimator.set_agent_demand_mode(1, DemandMode::Adaptive);
    estimator.set_agent_demand_mode(2, static_cast<DemandMode>(7));  // stored for any id and value
    EXPECT_EQ(estimator.get_agent_demand_mode(1), DemandMode::Adaptive);
    EXPECT_EQ(static_cast<int>(estimator.get_agent_demand_mode(2)), 7);
    estimator.set_agent_demand_mode(1, DemandMode::Static);
    EXPECT_EQ(estimator.get_agent_demand_mode(1), DemandMode::Static);

    estimator.record_request(1, 1, 3);
    estimator.record_request(1, 2, 3);
    estimator.record_request(2, 1, 3);
    estimator.clear_agent(1);
    estimator.clear_agent(42);
    // After clearing, agent 1 falls back to the default Hybrid rather than keeping Static.
    EXPECT_EQ(estimator.get_agent_demand_mode(1), DemandMode::Hybrid);
    EXPECT_FALSE(estimator.get_stats(1, 1));
    EXPECT_FALSE(estimator.get_stats(1, 2));
    EXPECT_EQ(estimator.estimate_max_need(1, 1, 0.95), 1);
    const auto all = estimator.estimate_all_max_needs(0.95);
    EXPECT_EQ(all.size(), 1u);
    // Agent 2's one request of 3 survives the clearing and is doubled to 6.
    EXPECT_EQ(all.at(2).at(1), 6);
}

// The log of changes: nothing is logged before the first take (which reports everything), each change is then
// reported with the value it has at the take, pairs and whole agents apart, and a log grown past its limit is
// reported as lost.
TEST(DemandEstimator, TakeChangesReportsWhatChangedSinceTheLastTake) {
    // Under AdaptiveConfig{} the default mode is Static, as the first take reports.
    DemandEstimator estimator(AdaptiveConfig{});
    estimator.record_request(1, 1, 3);
    EstimateChanges changes;
    // The arguments are the confidence, the agents whose estimates are asked for, and whether the
    // whole state is wanted; each take replaces what changes held.
    DemandEstimatorAccess::take_changes(estimator, 0.95, {}, false, changes);
    EXPECT_TRUE(changes.lost);
    ASSERT_TRUE(changes.has_all);
    EXPECT_EQ(changes.all, estimator.estimate_all_max_needs(0.95));
    EXPECT_EQ(changes.default_mode, DemandMode::Static);

    estimator.record_request(1, 2, 2);
    estimator.record_allocation_level(1, 2, 2);  // the same pair again: logged once
    estimator.record_request(2, 1, 1);
    estimator.record_request(1, 2, 4);  // after another entry: logged again, with the value at the take
    estimator.set_agent_demand_mode(3, DemandMode::Hybrid);
    estimator.clear_agent(2);
    const AgentId read[] = {1};
    DemandEstimatorAccess::take_changes(estimator, 0.95, read, false, changes);
    EXPECT_FALSE(changes.lost);
    EXPECT_FALSE(changes.has_all);
    const Units estimate = estimator.estimate_max_need(1, 2, 0.95);
    // Pair entries come in log order, (1,2), (2,1), (1,2); both (1,2) entries carry the estimate
    // computed at the take, and (2,1) carries none because agent 2 was cleared.
    ASSERT_EQ(changes.pairs.size(), 3u);
    EXPECT_EQ(changes.pairs[0].agent, 1u);
    EXPECT_EQ(changes.pairs[0].resource, 2u);
    EXPECT_EQ(changes.pairs[0].estimate, std::optional<Units>(estimate));
    EXPECT_EQ(changes.pairs[1].agent, 2u);
    EXPECT_EQ(changes.pairs[1].estimate, std::nullopt);  // cleared since
    EXPECT_EQ(changes.pairs[2].estimate, std::optional<Units>(estimate));
    // Agent entries follow their events: the mode change of 3, the clearing of 2, then the agents
    // named in the read list; only a requested agent carries its estimates.
    ASSERT_EQ(changes.agents.size(), 3u);
    EXPECT_EQ(changes.agents[0].agent, 3u);
    EXPECT_EQ(changes.agents[0].mode, DemandMode::Hybrid);
    EXPECT_EQ(changes.agents[0].estimates, std::nullopt);
    EXPECT_EQ(changes.agents[1].agent, 2u);
    EXPECT_EQ(changes.agents[1].estimates, std::nullopt);
    EXPECT_EQ(changes.agents[2].agent, 1u);  // asked for
    EXPECT_EQ(changes.agents[2].estimates, std::optional<ResourceUnits>(estimator.estimate_all_max_needs(0.95).at(1)));

    // Asking for the whole state sets has_all and fills the modes map, while the log, empty since
    // the last take, yields no entries and no loss.
    DemandEstimatorAccess::take_changes(estimator, 0.95, {}, true, changes);
    EXPECT_TRUE(changes.pairs.empty() && changes.agents.empty() && !changes.lost && changes.has_all);
    EXPECT_EQ(changes.modes.at(3), DemandMode::Hybrid);

    // 5000 recordings alternating agents 1 and 2 grow the log past its limit, so the take reports
    // lost, drops the entries and sends the full map instead.
    for (Units size = 0; size < 5000; ++size) estimator.record_request(1 + size % 2, 1, size);
    DemandEstimatorAccess::take_changes(estimator, 0.95, {}, false, changes);
    EXPECT_TRUE(changes.lost);
    EXPECT_TRUE(changes.pairs.empty());
    EXPECT_EQ(changes.all, estimator.estimate_all_max_needs(0.95));
}

// Every mode Static only while the default is Static and no agent holds another mode, through changes of mode
// (any value), setting the same mode twice and clearing.
TEST(DemandEstimator, EveryModeStaticFollowsTheModes) {
    // Starts true under the Static default, and an explicit Static keeps it true. Any other value,
    // including the unnamed 7, makes it false until every such agent is set back or cleared.
    // Setting a mode twice or clearing twice must not miscount.
    DemandEstimator estimator(AdaptiveConfig{});
    EXPECT_TRUE(estimator.every_mode_static());
    estimator.set_agent_demand_mode(1, DemandMode::Static);
    EXPECT_TRUE(estimator.every_mode_static());
    estimator.set_agent_demand_mode(1, DemandMode::Adaptive);
    estimator.set_agent_demand_mode(1, DemandMode::Adaptive);
    estimator.set_agent_demand_mode(2, static_cast<DemandMode>(7));
    EXPECT_FALSE(estimator.every_mode_static());
    estimator.set_agent_demand_mode(1, DemandMode::Static);
    EXPECT_FALSE(estimator.every_mode_static());  // agent 2 still holds 7
    estimator.clear_agent(2);
    EXPECT_TRUE(estimator.every_mode_static());
    estimator.set_agent_demand_mode(3, DemandMode::Hybrid);
    estimator.clear_agent(3);
    estimator.clear_agent(3);
    EXPECT_TRUE(estimator.every_mode_static());

    AdaptiveConfig hybrid;
    hybrid.default_demand_mode = DemandMode::Hybrid;
    DemandEstimator by_default(hybrid);
    by_default.set_agent_demand_mode(1, DemandMode::Static);
    // With a Hybrid default it is false even though the only agent set holds Static.
    EXPECT_FALSE(by_default.every_mode_static());
}

// The statistics kept the plainest way: every pair found by its keys on each call, the window a list of all sizes.
class PlainEstimator {
public:
    // No ring is kept: every size goes into one vector, and the window is rebuilt when asked for.
    explicit PlainEstimator(std::size_t window_size) : window_size_(window_size) {}

    void record_request(AgentId agent, ResourceTypeId resource, Units quantity) {
        // operator[] creates the pair on first use, for requests and levels alike.
        Pair& pair = pairs_[{agent, resource}];
        pair.sizes.push_back(quantity);
        pair.count += 1;
        pair.sum += static_cast<double>(quantity);
        pair.sum_sq += static_cast<double>(quantity) * static_cast<double>(quantity);
        pair.max_single_request = std::max(pair.max_single_request, quantity);
    }
    void record_allocation_level(AgentId agent, ResourceTypeId resource, Units level) {
        Pair& pair = pairs_[{agent, resource}];
        pair.max_cumulative = std::max(pair.max_cumulative, level);
    }
    void clear_agent(AgentId agent) {
        // Removes every pair whose key starts with the agent; keys order pairs by agent, then
        // resource.
        std::erase_if(pairs_, [agent](const auto& entry) { return entry.first.first == agent; });
    }
    // What get_stats must answer for the pair.
    std::optional<UsageStats> stats(AgentId agent, ResourceTypeId resource) const {
        const auto found = pairs_.find({agent, resource});
        if (found == pairs_.end()) return std::nullopt;
        const Pair& pair = found->second;
        UsageStats stats;
        stats.count = pair.count;
        stats.sum = pair.sum;
        stats.sum_sq = pair.sum_sq;
        stats.max_single_request = pair.max_single_request;
        stats.max_cumulative = pair.max_cumulative;
        // Rebuilds the ring: size i lands in slot i mod the window size. Sizes 1 to 4 with three
        // slots give [4, 2, 3], head 4 mod 3 = 1 and count 3. A pair with only levels, or with no
        // slots, reports an empty window with head and count 0.
        if (window_size_ > 0 && !pair.sizes.empty()) {
            stats.window.assign(window_size_, 0);
            for (std::size_t i = 0; i < pair.sizes.size(); ++i) stats.window[i % window_size_] = pair.sizes[i];
            stats.window_head = pair.sizes.size() % window_size_;
            stats.window_count = std::min(pair.sizes.size(), window_size_);
        }
        return stats;
    }

private:
    // sizes holds every request in order; the other fields mirror UsageStats and start at 0, so a
    // negative first level or request leaves its maximum at 0.
    struct Pair {
        std::vector<Units> sizes;
        std::uint64_t count = 0;
        double sum = 0.0;
        double sum_sq = 0.0;
        Units max_single_request = 0;
        Units max_cumulative = 0;
    };
    std::size_t window_size_;
    std::map<std::pair<AgentId, ResourceTypeId>, Pair> pairs_;
};

// Equal when both are absent, or both present with every counter, total, maximum and window field
// equal; the doubles are compared exactly.
bool same_stats(const std::optional<UsageStats>& a, const std::optional<UsageStats>& b) {
    if (a.has_value() != b.has_value()) return false;
    if (!a) return true;
    return a->count == b->count && a->sum == b->sum && a->sum_sq == b->sum_sq &&
           a->max_single_request == b->max_single_request && a->max_cumulative == b->max_cumulative &&
           a->window == b->window && a->window_head == b->window_head && a->window_count == b->window_count;
}

// Seeded random runs of recordings and clearings on a few agents and types, with runs of calls on one pair as a
// request and its release make them: every pair's statistics, and the pairs estimated, are the plain model's.
TEST(DemandEstimator, RecordsWhatAPlainModelRecords) {
    // Window sizes 0, 1 and 3 cover no window, a single overwritten slot and a ring that wraps; 20
    // seeds each, 400 steps per run.
    for (const std::size_t window_size : {std::size_t{0}, std::size_t{1}, std::size_t{3}}) {
        for (unsigned seed = 1; seed <= 20; ++seed) {
            std::mt19937 random(seed);
            AdaptiveConfig config;
            config.history_window_size = window_size;
            DemandEstimator estimator(config);
            PlainEstimator plain(window_size);
            const auto pick = [&random](int below) { return static_cast<std::uint64_t>(random() % below); };
            for (int step = 0; step < 400; ++step) {
                const AgentId agent = pick(4);
                const ResourceTypeId resource = pick(3);
                // Sizes run from -2 to 6, so negative and zero requests and levels are exercised.
                const Units units = static_cast<Units>(pick(9)) - 2;
                // Of the eight choices, one clears the agent, two record a level, one records a
                // request and then levels one above and one below it, and four record a request
                // alone.
                switch (pick(8)) {
                    case 0:
                        estimator.clear_agent(agent);
                        plain.clear_agent(agent);
                        break;
                    case 1:
                    case 2:
                        estimator.record_allocation_level(agent, resource, units);
                        plain.record_allocation_level(agent, resource, units);
                        break;
                    case 3:
                        estimator.record_request(agent, resource, units);
                        estimator.record_allocation_level(agent, resource, units + 1);
                        estimator.record_allocation_level(agent, resource, units - 1);
                        plain.record_request(agent, resource, units);
                        plain.record_allocation_level(agent, resource, units + 1);
                        plain.record_allocation_level(agent, resource, units - 1);
                        break;
                    default:
                        estimator.record_request(agent, resource, units);
                        plain.record_request(agent, resource, units);
                        break;
                }
                // After every step all 12 pairs of agents 0 to 3 and types 0 to 2 are compared,
                // including untouched ones, which both sides must report absent.
                for (AgentId a = 0; a < 4; ++a) {
                    for (ResourceTypeId r = 0; r < 3; ++r) {
                        ASSERT_TRUE(same_stats(estimator.get_stats(a, r), plain.stats(a, r)))
                            << "window " << window_size << ", seed " << seed << ", step " << step;
                        const auto estimates = estimator.estimate_all_max_needs(0.9);
                        const auto listed = estimates.find(a);
                        // A pair is estimated exactly when it has statistics.
                        const bool estimated = listed != estimates.end() && listed->second.contains(r);
                        ASSERT_EQ(estimated, plain.stats(a, r).has_value());
                    }
                }
            }
        }
    }
}

TEST(DemandEstimator, ConcurrentRecordingAndEstimating) {
    // Four threads, one per agent, each record 500 requests over types 0 to 2 while also
    // estimating, reading another agent's pair and changing their own mode.
    DemandEstimator estimator(AdaptiveConfig{});
    std::vector<std::thread> threads;
    for (AgentId agent = 1; agent <= 4; ++agent) {
        threads.emplace_back([&estimator, agent] {
            for (int i = 0; i < 500; ++i) {
                estimator.record_request(agent, i % 3, i % 7);
                estimator.record_allocation_level(agent, i % 3, i % 5);
                (void)estimator.estimate_all_max_needs(0.95);
                (void)estimator.estimate_max_need(agent % 4 + 1, 0, 0.9);
                if (i % 100 == 0) estimator.set_agent_demand_mode(agent, DemandMode::Adaptive);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Each agent's counts over its three types must add up to 500, so no concurrent recording was
    // lost.
    for (AgentId agent = 1; agent <= 4; ++agent) {
        std::uint64_t total = 0;
        for (ResourceTypeId resource = 0; resource < 3; ++resource)
            total += estimator.get_stats(agent, resource)->count;
        EXPECT_EQ(total, 500u);
    }
}

}  // namespace
}  // namespace pallacorde
