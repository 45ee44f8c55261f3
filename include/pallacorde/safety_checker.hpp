#pragma once

#include <string>
#include <vector>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde {

struct SafetyCheckInput {
    ResourceUnits total;
    ResourceUnits available;
    AgentResourceUnits allocation;
    AgentResourceUnits max_need;
};

struct SafetyCheckResult {
    bool is_safe = false;
    std::vector<AgentId> safe_sequence;
    std::string reason;
};

struct ProbabilisticSafetyResult {
    bool is_safe = false;
    double confidence_level = 0.0;
    double max_safe_confidence = 0.0;
    std::vector<AgentId> safe_sequence;
    std::string reason;
    AgentResourceUnits estimated_max_needs;
};

// The Banker's safety test and the analyses built on it. Stateless; safe to share between threads.
class SafetyChecker {
public:
    SafetyCheckResult check_safety(const SafetyCheckInput& input) const;
    SafetyCheckResult check_hypothetical(const SafetyCheckInput& current_state, AgentId requesting_agent,
                                         ResourceTypeId resource_type, Units quantity) const;
    SafetyCheckResult check_hypothetical_batch(const SafetyCheckInput& current_state,
                                               const std::vector<ResourceRequest>& requests) const;

    std::vector<RequestId> find_grantable_requests(const SafetyCheckInput& current_state,
                                                   const std::vector<ResourceRequest>& candidates) const;
    std::vector<AgentId> identify_bottleneck_agents(const SafetyCheckInput& input) const;
    ProbabilisticSafetyResult check_safety_probabilistic(const SafetyCheckInput& input, double confidence_level) const;
    ProbabilisticSafetyResult check_hypothetical_probabilistic(const SafetyCheckInput& current_state, AgentId agent,
                                                               ResourceTypeId resource, Units quantity,
                                                               double confidence_level) const;
};

}  // namespace pallacorde
