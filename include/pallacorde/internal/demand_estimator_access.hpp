#pragma once

#include <span>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/demand_estimator.hpp"

// What the library's own code reaches inside a DemandEstimator, apart from its public interface.
namespace pallacorde::internal {

// What changed in an estimator's estimates and modes since the last DemandEstimatorAccess::take_changes, for a keeper
// of estimates at one confidence level.
struct EstimateChanges {
    // A pair's estimate now; absent when the pair has no statistics.
    struct Pair {
        AgentId agent = 0;
        ResourceTypeId resource = 0;
        std::optional<Units> estimate;
    };
    // An agent's mode and every estimate now; absent when it has no statistics.
    struct Whole {
        AgentId agent = 0;
        DemandMode mode = DemandMode::Static;
        std::optional<ResourceUnits> estimates;
    };
    // Nothing logged can be relied upon (the first call, or more changes than the log keeps): only `all`,
    // `modes` and `default_mode` are filled.
    bool lost = false;
    std::vector<Pair> pairs;
    // Agents whose mode changed or whose statistics were cleared, and those asked for.
    std::vector<Whole> agents;
    // When lost or asked for: every estimate, every stored mode and the default, as they are now.
    bool has_all = false;
    AgentResourceUnits all;
    std::unordered_map<AgentId, DemandMode> modes;
    DemandMode default_mode = DemandMode::Static;
};

// The estimator's parts that only the library uses.
class DemandEstimatorAccess {
public:
    // The manager's catch-up: see DemandEstimator::take_changes.
    static void take_changes(DemandEstimator& estimator, double confidence_level, std::span<const AgentId> read,
                             bool with_all, EstimateChanges& changes) {
        estimator.take_changes(confidence_level, read, with_all, changes);
    }

    // The settings, writable: the Python binding's config() view, which the estimator's Python form offers as a view
    // into the estimator. It is not synchronised, which is why it is no part of the thread-safe C++ interface: the
    // binding keeps every write apart from every other use of the estimator by holding the interpreter lock, which
    // every call on the estimator from Python holds as well.
    static AdaptiveConfig& settings(DemandEstimator& estimator) noexcept { return estimator.config_; }
};

}  // namespace pallacorde::internal
