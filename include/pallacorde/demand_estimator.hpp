#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/internal/thread_annotations.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde {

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

namespace internal {
struct EstimateChanges;
class DemandEstimatorAccess;
}  // namespace internal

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
    // The manager's catch-up on changed estimates and the Python binding's writable settings.
    friend class internal::DemandEstimatorAccess;

    // What changed since the previous call, estimated at the level, with the whole of every agent in `read` and,
    // when `with_all`, everything at the same moment. Changes are logged only after a first call, so an
    // estimator nobody asks keeps recording at its plain cost; `changes` is overwritten and its storage reused.
    void take_changes(double confidence_level, std::span<const AgentId> read, bool with_all,
                      internal::EstimateChanges& changes);

    // k is confidence_to_k of the wanted confidence.
    Units estimate_impl(const UsageStats& stats, double k) const noexcept PALLACORDE_REQUIRES(mutex_);
    // stats_for creates the entry; find_stats answers nullptr when there is none.
    UsageStats& stats_for(AgentId agent, ResourceTypeId resource) PALLACORDE_REQUIRES(mutex_);
    const UsageStats* find_stats(AgentId agent, ResourceTypeId resource) const PALLACORDE_REQUIRES(mutex_);
    // The pair's statistics, nullptr when there are none. Remembers the pair found last, so that the calls a
    // request and its release make for one pair look it up once.
    UsageStats* recorded_stats(AgentId agent, ResourceTypeId resource) PALLACORDE_REQUIRES(mutex_);

    // Written only through DemandEstimatorAccess::settings, whose caller keeps writes apart from every other use.
    AdaptiveConfig config_;
    mutable internal::Mutex mutex_;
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

    // The log of changes for take_changes: pairs changed, or whole agents (a mode or a clearing), in order, each
    // entry differing from the one before it. Off until the first take_changes and after it overflowed.
    struct LoggedChange {
        AgentId agent = 0;
        ResourceTypeId resource = 0;
        bool whole = false;
        bool operator==(const LoggedChange&) const = default;
    };
    static constexpr std::size_t kLoggedChangesLimit = 4096;
    void log_change(const LoggedChange& change) PALLACORDE_REQUIRES(mutex_);
    // The estimates of one agent's pairs, or of every agent's, at quantile k.
    void fill_estimates(const std::unordered_map<ResourceTypeId, UsageStats>& per_resource, double k,
                        ResourceUnits& estimates) const PALLACORDE_REQUIRES(mutex_);
    void fill_all_estimates(double k, AgentResourceUnits& estimates) const PALLACORDE_REQUIRES(mutex_);
    std::optional<ResourceUnits> estimates_of(AgentId agent, double k) const PALLACORDE_REQUIRES(mutex_);
    DemandMode mode_of(AgentId agent) const PALLACORDE_REQUIRES(mutex_);
    std::vector<LoggedChange> logged_ PALLACORDE_GUARDED_BY(mutex_);
    bool logging_ PALLACORDE_GUARDED_BY(mutex_) = false;
};

}  // namespace pallacorde
