#include "pallacorde/safety_checker.hpp"

#include <algorithm>
#include <span>

#include "saturating.hpp"

namespace pallacorde {

namespace {

Units units_or_zero(const ResourceUnits& units, ResourceTypeId resource) {
    const auto it = units.find(resource);
    return it == units.end() ? 0 : it->second;
}

// A grant applied on top of an input without copying it.
struct Grant {
    AgentId agent;
    ResourceTypeId resource;
    Units quantity;
};

// Dense form of a safety input: agents and resources indexed, needs and holdings in flat rows.
class DenseState {
public:
    DenseState(const SafetyCheckInput& input, std::span<const Grant> grants) {
        list_resources(input, grants);
        list_agents(input, grants);
        const std::size_t cells = agents_.size() * resources_.size();
        need_.assign(cells, 0);
        held_.assign(cells, 0);
        work_.resize(resources_.size());
        for (std::size_t r = 0; r < resources_.size(); ++r) {
            work_[r] = units_or_zero(input.available, resources_[r]);
        }
        fill_rows(input);
        for (const Grant& grant : grants) {
            apply(grant);
        }
    }

    bool has_agents() const noexcept { return !agents_.empty(); }
    const std::vector<AgentId>& agents() const noexcept { return agents_; }

    // The Banker's passes. Work only grows, so the resource that blocked an agent last time is checked first:
    // a visit that fails again costs one comparison.
    std::vector<bool> run_passes(std::vector<AgentId>& sequence) {
        const std::size_t agent_count = agents_.size();
        std::vector<bool> finished(agent_count, false);
        std::vector<std::size_t> blocking(agent_count, 0);
        sequence.clear();
        sequence.reserve(agent_count);
        for (std::size_t pass = 0; pass < agent_count; ++pass) {
            bool progressed = false;
            for (std::size_t a = 0; a < agent_count; ++a) {
                if (finished[a] || !can_finish(a, blocking[a])) {
                    continue;
                }
                release_holdings(a);
                finished[a] = true;
                sequence.push_back(agents_[a]);
                progressed = true;
            }
            if (!progressed) {
                break;
            }
        }
        return finished;
    }

private:
    void list_resources(const SafetyCheckInput& input, std::span<const Grant> grants) {
        resources_.reserve(input.total.size() + input.available.size());
        for (const auto& [resource, units] : input.total) {
            add_resource(resource);
        }
        for (const auto& [resource, units] : input.available) {
            add_resource(resource);
        }
        for (const Grant& grant : grants) {
            add_resource(grant.resource);  // a grant lists its resource through the available entry it creates
        }
    }

    void add_resource(ResourceTypeId resource) {
        if (resource_index_.emplace(resource, resources_.size()).second) {
            resources_.push_back(resource);
        }
    }

    void list_agents(const SafetyCheckInput& input, std::span<const Grant> grants) {
        agents_.reserve(input.max_need.size() + input.allocation.size());
        for (const auto& [agent, units] : input.max_need) {
            add_agent(agent);
        }
        for (const auto& [agent, units] : input.allocation) {
            add_agent(agent);
        }
        for (const Grant& grant : grants) {
            add_agent(grant.agent);  // a grant lists its agent through the allocation entry it creates
        }
    }

    void add_agent(AgentId agent) {
        if (agent_index_.emplace(agent, agents_.size()).second) {
            agents_.push_back(agent);
        }
    }

    void fill_rows(const SafetyCheckInput& input) {
        for (const auto& [agent, units] : input.max_need) {
            const std::size_t row = agent_index_.at(agent) * resources_.size();
            for (const auto& [resource, max] : units) {
                if (const auto it = resource_index_.find(resource); it != resource_index_.end()) {
                    need_[row + it->second] = saturating::add(need_[row + it->second], max);
                }
            }
        }
        for (const auto& [agent, units] : input.allocation) {
            const std::size_t row = agent_index_.at(agent) * resources_.size();
            for (const auto& [resource, held] : units) {
                if (const auto it = resource_index_.find(resource); it != resource_index_.end()) {
                    held_[row + it->second] = held;
                    need_[row + it->second] = saturating::sub(need_[row + it->second], held);
                }
            }
        }
    }

    void apply(const Grant& grant) {
        const std::size_t r = resource_index_.at(grant.resource);
        const std::size_t cell = agent_index_.at(grant.agent) * resources_.size() + r;
        work_[r] = saturating::sub(work_[r], grant.quantity);
        held_[cell] = saturating::add(held_[cell], grant.quantity);
        need_[cell] = saturating::sub(need_[cell], grant.quantity);
    }

    bool can_finish(std::size_t agent, std::size_t& blocking) const {
        const std::size_t row = agent * resources_.size();
        const std::size_t count = resources_.size();
        for (std::size_t step = 0; step < count; ++step) {
            const std::size_t r = (blocking + step) % count;
            if (need_[row + r] > work_[r]) {
                blocking = r;
                return false;
            }
        }
        return true;
    }

    void release_holdings(std::size_t agent) {
        const std::size_t row = agent * resources_.size();
        for (std::size_t r = 0; r < resources_.size(); ++r) {
            work_[r] = saturating::add(work_[r], held_[row + r]);
        }
    }

    std::vector<ResourceTypeId> resources_;
    std::unordered_map<ResourceTypeId, std::size_t> resource_index_;
    std::vector<AgentId> agents_;
    std::unordered_map<AgentId, std::size_t> agent_index_;
    std::vector<Units> need_;
    std::vector<Units> held_;
    std::vector<Units> work_;
};

std::string unsafe_reason(const std::vector<AgentId>& agents, const std::vector<bool>& finished) {
    std::string reason = "Unsafe state: agents [";
    bool first = true;
    for (std::size_t a = 0; a < agents.size(); ++a) {
        if (finished[a]) {
            continue;
        }
        if (!first) {
            reason += ", ";
        }
        reason += std::to_string(agents[a]);
        first = false;
    }
    reason += "] cannot complete with available resources";
    return reason;
}

SafetyCheckResult evaluate(const SafetyCheckInput& input, std::span<const Grant> grants) {
    DenseState state(input, grants);
    SafetyCheckResult result;
    if (!state.has_agents()) {
        result.is_safe = true;
        result.reason = "No agents in the system";
        return result;
    }
    const std::vector<bool> finished = state.run_passes(result.safe_sequence);
    result.is_safe = std::all_of(finished.begin(), finished.end(), [](bool done) { return done; });
    if (result.is_safe) {
        result.reason = "Safe state found";
    } else {
        result.safe_sequence.clear();
        result.reason = unsafe_reason(state.agents(), finished);
    }
    return result;
}

ProbabilisticSafetyResult as_probabilistic(SafetyCheckResult verdict, const SafetyCheckInput& input,
                                           double confidence_level) {
    ProbabilisticSafetyResult result;
    result.is_safe = verdict.is_safe;
    result.confidence_level = confidence_level;
    result.max_safe_confidence = verdict.is_safe ? confidence_level : 0.0;
    result.safe_sequence = std::move(verdict.safe_sequence);
    result.reason = std::move(verdict.reason);
    result.estimated_max_needs = input.max_need;
    return result;
}

}  // namespace

SafetyCheckResult SafetyChecker::check_safety(const SafetyCheckInput& input) const {
    return evaluate(input, {});
}

SafetyCheckResult SafetyChecker::check_hypothetical(const SafetyCheckInput& current_state, AgentId requesting_agent,
                                                    ResourceTypeId resource_type, Units quantity) const {
    const Grant grant{requesting_agent, resource_type, quantity};
    return evaluate(current_state, std::span<const Grant>(&grant, 1));
}

SafetyCheckResult SafetyChecker::check_hypothetical_batch(const SafetyCheckInput& current_state,
                                                          const std::vector<ResourceRequest>& requests) const {
    std::vector<Grant> grants;
    grants.reserve(requests.size());
    for (const ResourceRequest& request : requests) {
        grants.push_back({request.agent_id, request.resource_type, request.quantity});
    }
    return evaluate(current_state, grants);
}

std::vector<RequestId> SafetyChecker::find_grantable_requests(const SafetyCheckInput& current_state,
                                                              const std::vector<ResourceRequest>& candidates) const {
    std::vector<RequestId> grantable;
    for (const ResourceRequest& candidate : candidates) {
        const auto available = current_state.available.find(candidate.resource_type);
        if (available == current_state.available.end() || available->second < candidate.quantity) {
            continue;
        }
        if (check_hypothetical(current_state, candidate.agent_id, candidate.resource_type, candidate.quantity)
                .is_safe) {
            grantable.push_back(candidate.id);
        }
    }
    return grantable;
}

std::vector<AgentId> SafetyChecker::identify_bottleneck_agents(const SafetyCheckInput& input) const {
    std::vector<ResourceTypeId> resources;
    for (const auto& [resource, units] : input.total) {
        resources.push_back(resource);
    }
    for (const auto& [resource, units] : input.available) {
        if (!input.total.contains(resource)) {
            resources.push_back(resource);
        }
    }
    static const ResourceUnits no_units;
    std::vector<std::pair<double, AgentId>> scored;
    scored.reserve(input.max_need.size());
    for (const auto& [agent, max_needs] : input.max_need) {
        const auto held_it = input.allocation.find(agent);
        const ResourceUnits& held = held_it == input.allocation.end() ? no_units : held_it->second;
        double sum = 0.0;
        std::size_t counted = 0;
        for (const ResourceTypeId resource : resources) {
            const double need = static_cast<double>(units_or_zero(max_needs, resource)) -
                                static_cast<double>(units_or_zero(held, resource));
            const auto available = input.available.find(resource);
            if (available != input.available.end() && available->second >= 1) {
                sum += need / static_cast<double>(available->second);
                ++counted;
            } else if (need > 0) {
                sum += 1000.0;
                ++counted;
            }
        }
        scored.emplace_back(counted == 0 ? 0.0 : sum / static_cast<double>(counted), agent);
    }
    std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    std::vector<AgentId> ranking;
    ranking.reserve(scored.size());
    for (const auto& [score, agent] : scored) {
        ranking.push_back(agent);
    }
    return ranking;
}

ProbabilisticSafetyResult SafetyChecker::check_safety_probabilistic(const SafetyCheckInput& input,
                                                                    double confidence_level) const {
    return as_probabilistic(check_safety(input), input, confidence_level);
}

ProbabilisticSafetyResult SafetyChecker::check_hypothetical_probabilistic(const SafetyCheckInput& current_state,
                                                                          AgentId agent, ResourceTypeId resource,
                                                                          Units quantity,
                                                                          double confidence_level) const {
    return as_probabilistic(check_hypothetical(current_state, agent, resource, quantity), current_state,
                            confidence_level);
}

}  // namespace pallacorde
