#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pallacorde/thread_annotations.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde {

// How the resource manager picks an agent's maximum needs for the safety test.
enum class DemandMode : int { Static = 0, Adaptive = 1, Hybrid = 2 };

struct AdaptiveConfig {
    bool enabled = false;
    double default_confidence_level = 0.95;
    std::size_t history_window_size = 50;
    double cold_start_headroom_factor = 2.0;
    Units cold_start_default_demand = 1;
    double adaptive_headroom_factor = 1.5;
    DemandMode default_demand_mode = DemandMode::Static;
};

// Request statistics of one agent on one resource type.
struct UsageStats {
    std::uint64_t count = 0;
    double sum = 0.0;
    double sum_sq = 0.0;
    Units max_single_request = 0;
    Units max_cumulative = 0;
    std::vector<Units> window;  // ring of the most recent request sizes
    std::uint64_t window_head = 0;
    std::uint64_t window_count = 0;

    double mean() const noexcept;
    // Sample variance; 0 below two samples, never negative.
    double variance() const noexcept;
    double stddev() const noexcept;
};

// Learns request sizes and allocation levels per agent and resource type, estimates maximum
// needs at a confidence level, and stores each agent's demand mode. Thread-safe.
class DemandEstimator {
public:
    explicit DemandEstimator(AdaptiveConfig config);

    DemandEstimator(const DemandEstimator&) = delete;
    DemandEstimator& operator=(const DemandEstimator&) = delete;
    DemandEstimator(DemandEstimator&&) = delete;
    DemandEstimator& operator=(DemandEstimator&&) = delete;

    const AdaptiveConfig& config() const noexcept { return config_; }
    // Writable view of the settings, for the Python binding's config() view. Not synchronised:
    // the caller must keep writes apart from every other use of the estimator.
    AdaptiveConfig& config() noexcept { return config_; }

    void record_request(AgentId agent, ResourceTypeId resource, Units quantity);
    void record_allocation_level(AgentId agent, ResourceTypeId resource, Units current_total_allocation);
    void clear_agent(AgentId agent);

    Units estimate_max_need(AgentId agent, ResourceTypeId resource, double confidence_level) const;
    AgentResourceUnits estimate_all_max_needs(double confidence_level) const;

    void set_agent_demand_mode(AgentId agent, DemandMode mode);
    DemandMode get_agent_demand_mode(AgentId agent) const;
    // Whether every agent is in Static mode: the default mode is Static and no agent was given another.
    bool every_mode_static() const;
    std::optional<UsageStats> get_stats(AgentId agent, ResourceTypeId resource) const;

    // One-sided standard normal quantile (rational approximation); 0 at or below 0.5,
    // 3.719 at or above 0.9999.
    static double confidence_to_k(double confidence) noexcept;

private:
    // k is confidence_to_k of the wanted confidence.
    Units estimate_impl(const UsageStats& stats, double k) const noexcept PALLACORDE_REQUIRES(mutex_);
    // stats_for creates the entry; find_stats answers nullptr when there is none.
    UsageStats& stats_for(AgentId agent, ResourceTypeId resource) PALLACORDE_REQUIRES(mutex_);
    const UsageStats* find_stats(AgentId agent, ResourceTypeId resource) const PALLACORDE_REQUIRES(mutex_);
    // The pair's statistics, nullptr when there are none. Remembers the pair found last, so that the calls a
    // request and its release make for one pair look it up once.
    UsageStats* recorded_stats(AgentId agent, ResourceTypeId resource) PALLACORDE_REQUIRES(mutex_);

    // Written only through the writable config() view, which the caller keeps apart from every other use.
    AdaptiveConfig config_;
    mutable Mutex mutex_;
    std::unordered_map<AgentId, std::unordered_map<ResourceTypeId, UsageStats>> history_ PALLACORDE_GUARDED_BY(mutex_);
    std::unordered_map<AgentId, DemandMode> agent_modes_ PALLACORDE_GUARDED_BY(mutex_);
    // How many of agent_modes_ are not Static.
    std::size_t non_static_modes_ PALLACORDE_GUARDED_BY(mutex_) = 0;
    // The pair recorded_stats found last; map nodes stay in place until their agent is cleared.
    struct LastPair {
        AgentId agent = 0;
        ResourceTypeId resource = 0;
        UsageStats* stats = nullptr;
    };
    LastPair last_pair_ PALLACORDE_GUARDED_BY(mutex_);
};

}  // namespace pallacorde
