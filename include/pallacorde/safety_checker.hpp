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

// The Banker's safety test and the analyses built on it. Stateless; safe to share between threads. Each test lists
// the agents in ascending id: the keys of max_need, then the keys of allocation (and, for a hypothetical grant, its
// agent) that are not keys of max_need; that list orders a safe sequence and the ids of an unsafe reason. Unit
// arithmetic saturates at the limits of Units instead of overflowing.
class SafetyChecker {
public:
    // The Banker's test of `input`: safe with a finishing order, or unsafe naming the agents that cannot finish.
    SafetyCheckResult check_safety(const SafetyCheckInput& input) const;
    // The test of the state after `quantity` units of the type move to the agent; the quantity is not validated.
    SafetyCheckResult check_hypothetical(const SafetyCheckInput& current_state, AgentId requesting_agent,
                                         ResourceTypeId resource_type, Units quantity) const;
    // The test of the state after every request is granted at once; requests of one agent and type accumulate.
    SafetyCheckResult check_hypothetical_batch(const SafetyCheckInput& current_state,
                                               const std::vector<ResourceRequest>& requests) const;

    // In candidate order, the ids of those that fit what is available and are safe each alone: not cumulative.
    std::vector<RequestId> find_grantable_requests(const SafetyCheckInput& current_state,
                                                   const std::vector<ResourceRequest>& candidates) const;
    // The agents of max_need by mean need per available unit (1000 for an exhausted type), highest first; ties by id.
    std::vector<AgentId> identify_bottleneck_agents(const SafetyCheckInput& input) const;
    // check_safety's verdict, carrying the confidence level the caller states for the maxima in max_need.
    ProbabilisticSafetyResult check_safety_probabilistic(const SafetyCheckInput& input, double confidence_level) const;
    // check_hypothetical's verdict, carrying the confidence level likewise.
    ProbabilisticSafetyResult check_hypothetical_probabilistic(const SafetyCheckInput& current_state, AgentId agent,
                                                               ResourceTypeId resource, Units quantity,
                                                               double confidence_level) const;
};

}  // namespace pallacorde
