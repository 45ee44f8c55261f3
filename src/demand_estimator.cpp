/*
 * Keeps, per agent and resource type, running statistics of request sizes (count, sum, sum of
 * squares, largest single request, largest total held, a ring of recent sizes) and turns them into
 * an estimated maximum need at a chosen confidence level. All state is behind one mutex. Changes
 * are logged as they happen so that take_changes can give a reader just the estimates that moved,
 * or everything when the log overflowed. Per-agent demand modes are kept with a count of
 * non-static ones, so every_mode_static needs no scan.
 */
#include "pallacorde/demand_estimator.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <utility>
#include <vector>

#include "library_locks.hpp"
#include "pallacorde/internal/demand_estimator_access.hpp"

namespace pallacorde {

namespace {

// Smallest integer not below v, clamped to the int64 range; NaN, which has no order, is taken as
// the largest need so that an estimate never understates.
Units saturating_ceil(double v) noexcept {
    constexpr double upper_bound = 9223372036854775808.0;  // 2^63, first double above int64 max
    if (std::isnan(v) || v >= upper_bound) return std::numeric_limits<Units>::max();
    const double ceiling = std::ceil(v);
    // Exactly -2^63 converts as it is; anything lower clamps to the int64 minimum.
    if (ceiling < -upper_bound) return std::numeric_limits<Units>::min();
    return static_cast<Units>(ceiling);
}

}  // namespace

double UsageStats::mean() const noexcept {
    return count == 0 ? 0.0 : sum / static_cast<double>(count);
}

double UsageStats::variance() const noexcept {
    if (count < 2) return 0.0;
    const double n = static_cast<double>(count);
    // Sample variance from the running sums; e.g. sizes 2, 4, 6: sum 12, sum_sq 56, (56 - 144/3) /
    // 2 = 4. Clamped at 0 because rounding can make the difference slightly negative.
    const double result = (sum_sq - sum * sum / n) / (n - 1.0);
    return result < 0.0 ? 0.0 : result;
}

double UsageStats::stddev() const noexcept {
    return count < 2 ? 0.0 : std::sqrt(variance());
}

DemandEstimator::DemandEstimator(AdaptiveConfig config) : config_(config) {}

// An agent entry made for a pair that then cannot be stored is taken out again, so that a failed insertion
// (std::bad_alloc) leaves the statistics as they were.
UsageStats& DemandEstimator::stats_for(AgentId agent, ResourceTypeId resource) {
    // An existing agent entry is left as it is; operator[] then makes a zeroed UsageStats for a
    // new resource.
    const auto [per_agent, inserted] = history_.try_emplace(agent);
    try {
        return per_agent->second[resource];
    } catch (...) {
        if (inserted) history_.erase(per_agent);
        throw;
    }
}

// Const lookup that neither reads nor updates the last-pair cache.
const UsageStats* DemandEstimator::find_stats(AgentId agent, ResourceTypeId resource) const {
    const auto per_resource = history_.find(agent);
    if (per_resource == history_.end()) return nullptr;
    const auto stats = per_resource->second.find(resource);
    return stats == per_resource->second.end() ? nullptr : &stats->second;
}

namespace {

// A pair's window of `length` slots of 0. A length that no vector can hold fails as any allocation that cannot be
// made does, with std::bad_alloc.
std::vector<Units> zeroed_window(std::size_t length) {
    if (length > std::vector<Units>().max_size()) throw std::bad_alloc();
    return std::vector<Units>(length, 0);
}

}  // namespace

UsageStats* DemandEstimator::recorded_stats(AgentId agent, ResourceTypeId resource) {
    // Last-pair cache for repeated recording of the same pair; clear_agent resets it before
    // erasing that agent's history.
    if (last_pair_.stats && last_pair_.agent == agent && last_pair_.resource == resource) return last_pair_.stats;
    const auto per_resource = history_.find(agent);
    if (per_resource == history_.end()) return nullptr;
    const auto stats = per_resource->second.find(resource);
    if (stats == per_resource->second.end()) return nullptr;
    last_pair_ = {agent, resource, &stats->second};
    return &stats->second;
}

void DemandEstimator::record_request(AgentId agent, ResourceTypeId resource, Units quantity) {
    ExclusiveLock lock(mutex_);
    UsageStats* stats = recorded_stats(agent, resource);
    // With history_window_size 0 the window stays empty: this branch runs on every call and the
    // ring update below is skipped.
    if (stats == nullptr || stats->window.empty()) {
        // The window is made before anything is stored, so that one that cannot be allocated changes nothing.
        std::vector<Units> window = zeroed_window(config_.history_window_size);
        stats = &stats_for(agent, resource);
        // The entry may already exist without a window, e.g. one made by record_allocation_level,
        // so only an empty window is replaced.
        if (stats->window.empty()) stats->window = std::move(window);
    }
    const double size = static_cast<double>(quantity);
    stats->count += 1;
    stats->sum += size;
    stats->sum_sq += size * size;
    stats->max_single_request = std::max(stats->max_single_request, quantity);
    log_change({agent, resource, false});
    if (!stats->window.empty()) {
        // Ring update; e.g. length 3, head 2: slot 2 is written, head wraps to 0, and window_count
        // stops at 3.
        const std::uint64_t length = stats->window.size();
        stats->window[stats->window_head] = quantity;
        stats->window_head = (stats->window_head + 1) % length;
        stats->window_count = std::min(length, stats->window_count + 1);
    }
}

void DemandEstimator::record_allocation_level(AgentId agent, ResourceTypeId resource, Units current_total_allocation) {
    ExclusiveLock lock(mutex_);
    UsageStats* stats = recorded_stats(agent, resource);
    if (stats == nullptr) stats = &stats_for(agent, resource);
    // The largest total allocation ever reported; estimate_impl uses it to cap estimates.
    stats->max_cumulative = std::max(stats->max_cumulative, current_total_allocation);
    log_change({agent, resource, false});
}

void DemandEstimator::clear_agent(AgentId agent) {
    ExclusiveLock lock(mutex_);
    // The cache is cleared first so it never points into the erased history.
    if (last_pair_.agent == agent) last_pair_ = {};
    history_.erase(agent);
    log_change({agent, 0, true});
    const auto mode = agent_modes_.find(agent);
    if (mode == agent_modes_.end()) return;
    // Keeps non_static_modes_ equal to the number of stored modes that are not Static.
    if (mode->second != DemandMode::Static) --non_static_modes_;
    agent_modes_.erase(mode);
}

Units DemandEstimator::estimate_max_need(AgentId agent, ResourceTypeId resource, double confidence_level) const {
    ExclusiveLock lock(mutex_);
    const UsageStats* stats = find_stats(agent, resource);
    // A pair with no statistics gets the configured cold-start demand.
    if (!stats) return config_.cold_start_default_demand;
    return estimate_impl(*stats, confidence_to_k(confidence_level));
}

AgentResourceUnits DemandEstimator::estimate_all_max_needs(double confidence_level) const {
    // k needs no shared state, so it is computed before taking the lock.
    const double k = confidence_to_k(confidence_level);
    AgentResourceUnits estimates;
    ExclusiveLock lock(mutex_);
    fill_all_estimates(k, estimates);
    return estimates;
}

void DemandEstimator::fill_estimates(const std::unordered_map<ResourceTypeId, UsageStats>& per_resource, double k,
                                     ResourceUnits& estimates) const {
    for (const auto& [resource, stats] : per_resource) estimates[resource] = estimate_impl(stats, k);
}

void DemandEstimator::fill_all_estimates(double k, AgentResourceUnits& estimates) const {
    for (const auto& [agent, per_resource] : history_) fill_estimates(per_resource, k, estimates[agent]);
}

Units DemandEstimator::estimate_impl(const UsageStats& stats, double k) const noexcept {
    // One sample: headroom factor times that size. Two or more: mean + k·stddev, not below the
    // largest single request, capped by the adaptive factor times max_cumulative once a positive
    // level was recorded; at least 1. E.g. sizes 2, 4, 6 at k 1.645: 4 + 3.29 = 7.29; with
    // max_cumulative 5 and factor 1.2 the cap 6 wins, giving 6.
    if (stats.count == 0) return config_.cold_start_default_demand;
    const double largest = static_cast<double>(stats.max_single_request);
    double v = 0.0;
    if (stats.count == 1) {
        v = config_.cold_start_headroom_factor * largest;
    } else {
        v = std::max(stats.mean() + k * stats.stddev(), largest);
        if (stats.max_cumulative >= 1) {
            v = std::min(v, config_.adaptive_headroom_factor * static_cast<double>(stats.max_cumulative));
        }
    }
    return std::max<Units>(saturating_ceil(v), 1);
}

void DemandEstimator::set_agent_demand_mode(AgentId agent, DemandMode mode) {
    ExclusiveLock lock(mutex_);
    const auto [entry, inserted] = agent_modes_.try_emplace(agent, mode);
    // A replaced mode that was not Static is uncounted before the new one is counted below.
    if (!inserted) {
        if (entry->second != DemandMode::Static) --non_static_modes_;
        entry->second = mode;
    }
    if (mode != DemandMode::Static) ++non_static_modes_;
    log_change({agent, 0, true});
}

bool DemandEstimator::every_mode_static() const {
    ExclusiveLock lock(mutex_);
    return config_.default_demand_mode == DemandMode::Static && non_static_modes_ == 0;
}

DemandMode DemandEstimator::get_agent_demand_mode(AgentId agent) const {
    ExclusiveLock lock(mutex_);
    return mode_of(agent);
}

DemandMode DemandEstimator::mode_of(AgentId agent) const {
    const auto it = agent_modes_.find(agent);
    return it == agent_modes_.end() ? config_.default_demand_mode : it->second;
}

// ---- The log of changes ----------------------------------------------------------------------------

void DemandEstimator::log_change(const LoggedChange& change) {
    // logging_ false means the log overflowed since the last take; an exact repeat of the last
    // entry is not stored twice.
    if (!logging_ || (!logged_.empty() && logged_.back() == change)) return;
    if (logged_.size() >= kLoggedChangesLimit) {
        // Too many to be worth reading one by one: the next take_changes reports everything instead.
        logging_ = false;
        logged_.clear();
        return;
    }
    logged_.push_back(change);
}

std::optional<ResourceUnits> DemandEstimator::estimates_of(AgentId agent, double k) const {
    const auto per_resource = history_.find(agent);
    if (per_resource == history_.end()) return std::nullopt;
    ResourceUnits estimates;
    fill_estimates(per_resource->second, k, estimates);
    return estimates;
}

// Clears the output first, so a reused struct holds only this take. Logged changes become per-pair
// estimates (none when the pair has gone) or whole-agent entries with mode and estimates (none
// when the agent has no history); agents in `read` are reported whole as well. The log is then
// reset, and the full set is added when asked for or when the log was lost.
void DemandEstimator::take_changes(double confidence_level, std::span<const AgentId> read, bool with_all,
                                   internal::EstimateChanges& changes) {
    const double k = confidence_to_k(confidence_level);
    changes.pairs.clear();
    changes.agents.clear();
    changes.all.clear();
    changes.modes.clear();
    ExclusiveLock lock(mutex_);
    changes.lost = !logging_;
    changes.has_all = with_all || changes.lost;
    if (!changes.lost) {
        for (const LoggedChange& change : logged_) {
            if (change.whole) {
                changes.agents.push_back({change.agent, mode_of(change.agent), estimates_of(change.agent, k)});
                continue;
            }
            const UsageStats* stats = find_stats(change.agent, change.resource);
            changes.pairs.push_back(
                {change.agent, change.resource, stats ? std::optional<Units>(estimate_impl(*stats, k)) : std::nullopt});
        }
        for (const AgentId agent : read) changes.agents.push_back({agent, mode_of(agent), estimates_of(agent, k)});
    }
    logged_.clear();
    logging_ = true;
    if (!changes.has_all) return;
    fill_all_estimates(k, changes.all);
    changes.modes = agent_modes_;
    changes.default_mode = config_.default_demand_mode;
}

std::optional<UsageStats> DemandEstimator::get_stats(AgentId agent, ResourceTypeId resource) const {
    ExclusiveLock lock(mutex_);
    const UsageStats* stats = find_stats(agent, resource);
    if (!stats) return std::nullopt;
    return *stats;
}

// Approximates the one-sided standard normal quantile for the confidence; e.g. 0.95 gives t ≈
// 2.448 and k ≈ 1.645. At or below 0.5 it gives 0, at or above 0.9999 a fixed 3.719.
double DemandEstimator::confidence_to_k(double confidence) noexcept {
    if (confidence <= 0.5) return 0.0;
    if (confidence >= 0.9999) return 3.719;
    const double t = std::sqrt(-2.0 * std::log(1.0 - confidence));
    const double numerator = 2.515517 + 0.802853 * t + 0.010328 * t * t;
    const double denominator = 1.0 + 1.432788 * t + 0.189269 * t * t + 0.001308 * t * t * t;
    return t - numerator / denominator;
}

}  // namespace pallacorde
