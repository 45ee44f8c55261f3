#include "pallacorde/safety_checker.hpp"

#include <algorithm>
#include <optional>
#include <span>
#include <utility>

#include "saturating.hpp"
#include "units.hpp"

namespace pallacorde {

namespace {

// A grant applied on top of an input without copying it.
struct Grant {
    AgentId agent;
    ResourceTypeId resource;
    Units quantity;
};

// Ids in order of first appearance, each with its position. Small ids (the usual case: the manager numbers agents
// from 1) are looked up in a flat table, others in a hash map.
class IdList {
public:
    // `max_id` bounds every id that will be added; `expected` is about how many there will be.
    IdList(std::uint64_t max_id, std::size_t expected) {
        ids_.reserve(expected);
        if (max_id < kDenseSlack + kDenseFactor * static_cast<std::uint64_t>(expected)) {
            dense_.assign(static_cast<std::size_t>(max_id) + 1, kAbsent);
        } else {
            sparse_.reserve(expected);
        }
    }

    template <typename Map>
    void add_keys(const Map& map) {
        for (const auto& entry : map) add(entry.first);
    }

    void add(std::uint64_t id) {
        if (!dense_.empty()) {
            std::size_t& slot = dense_[static_cast<std::size_t>(id)];
            if (slot != kAbsent) return;
            slot = ids_.size();
        } else if (!sparse_.emplace(id, ids_.size()).second) {
            return;
        }
        ids_.push_back(id);
    }

    std::size_t size() const noexcept { return ids_.size(); }
    bool empty() const noexcept { return ids_.empty(); }
    std::uint64_t operator[](std::size_t position) const { return ids_[position]; }
    const std::vector<std::uint64_t>& ids() const noexcept { return ids_; }
    std::optional<std::size_t> position_of(std::uint64_t id) const {
        if (!dense_.empty()) {
            if (id >= dense_.size() || dense_[static_cast<std::size_t>(id)] == kAbsent) return std::nullopt;
            return dense_[static_cast<std::size_t>(id)];
        }
        const auto it = sparse_.find(id);
        return it == sparse_.end() ? std::nullopt : std::optional<std::size_t>(it->second);
    }

private:
    static constexpr std::size_t kAbsent = static_cast<std::size_t>(-1);
    static constexpr std::uint64_t kDenseSlack = 64;
    static constexpr std::uint64_t kDenseFactor = 8;

    std::vector<std::uint64_t> ids_;
    std::vector<std::size_t> dense_;
    std::unordered_map<std::uint64_t, std::size_t> sparse_;
};

template <typename Map>
std::uint64_t max_key(const Map& map, std::uint64_t at_least = 0) {
    for (const auto& entry : map) at_least = std::max<std::uint64_t>(at_least, entry.first);
    return at_least;
}

// The checks' resource list: the keys of `total`, then those of `available` not already listed, then the
// resources of `grants` (each grant lists its resource through the available entry it creates).
IdList listed_resources(const SafetyCheckInput& input, std::span<const Grant> grants = {}) {
    std::uint64_t max_id = max_key(input.available, max_key(input.total));
    for (const Grant& grant : grants) max_id = std::max(max_id, grant.resource);
    IdList resources(max_id, input.total.size() + grants.size());
    resources.add_keys(input.total);
    resources.add_keys(input.available);
    for (const Grant& grant : grants) resources.add(grant.resource);
    return resources;
}

// The checks' agent list: the keys of `max_need`, then those of `allocation` not already listed, then the agents
// of `grants` (listed through the allocation entries they create).
IdList listed_agents(const SafetyCheckInput& input, std::span<const Grant> grants) {
    std::uint64_t max_id = max_key(input.allocation, max_key(input.max_need));
    for (const Grant& grant : grants) max_id = std::max(max_id, grant.agent);
    IdList agents(max_id, std::max(input.max_need.size(), input.allocation.size()) + grants.size());
    agents.add_keys(input.max_need);
    agents.add_keys(input.allocation);
    for (const Grant& grant : grants) agents.add(grant.agent);
    return agents;
}

// Dense form of a safety input: agents and resources indexed, needs and holdings in flat rows.
class DenseState {
public:
    DenseState(const SafetyCheckInput& input, std::span<const Grant> grants)
        : resources_(listed_resources(input, grants)), agents_(listed_agents(input, grants)) {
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
    const std::vector<AgentId>& agents() const noexcept { return agents_.ids(); }

    // The Banker's passes. Work only grows, so the resource that blocked an agent last time is checked first:
    // a visit that fails again costs one comparison.
    std::vector<bool> run_passes(std::vector<AgentId>& sequence) {
        const std::size_t agent_count = agents_.size();
        std::vector<bool> finished(agent_count, false);
        std::vector<std::size_t> blocking(agent_count, 0);
        // Agents not finished yet, in list order; each pass visits only these.
        std::vector<std::size_t> waiting(agent_count);
        for (std::size_t a = 0; a < agent_count; ++a) waiting[a] = a;
        sequence.clear();
        sequence.reserve(agent_count);
        for (std::size_t pass = 0; pass < agent_count && !waiting.empty(); ++pass) {
            std::size_t still_waiting = 0;
            for (const std::size_t a : waiting) {
                if (!can_finish(a, blocking[a])) {
                    waiting[still_waiting++] = a;
                    continue;
                }
                release_holdings(a);
                finished[a] = true;
                sequence.push_back(agents_[a]);
            }
            if (still_waiting == waiting.size()) break;
            waiting.resize(still_waiting);
        }
        return finished;
    }

private:
    void fill_rows(const SafetyCheckInput& input) {
        for (const auto& [agent, units] : input.max_need) {
            const std::size_t row = *agents_.position_of(agent) * resources_.size();
            for (const auto& [resource, max] : units) {
                if (const auto r = resources_.position_of(resource)) {
                    need_[row + *r] = saturating::add(need_[row + *r], max);
                }
            }
        }
        for (const auto& [agent, units] : input.allocation) {
            const std::size_t row = *agents_.position_of(agent) * resources_.size();
            for (const auto& [resource, held] : units) {
                if (const auto r = resources_.position_of(resource)) {
                    held_[row + *r] = held;
                    need_[row + *r] = saturating::sub(need_[row + *r], held);
                }
            }
        }
    }

    void apply(const Grant& grant) {
        const std::size_t r = *resources_.position_of(grant.resource);
        const std::size_t cell = *agents_.position_of(grant.agent) * resources_.size() + r;
        work_[r] = saturating::sub(work_[r], grant.quantity);
        held_[cell] = saturating::add(held_[cell], grant.quantity);
        need_[cell] = saturating::sub(need_[cell], grant.quantity);
    }

    bool can_finish(std::size_t agent, std::size_t& blocking) const {
        const std::size_t count = resources_.size();
        if (count == 0) return true;
        const Units* need = need_.data() + agent * count;
        if (need[blocking] > work_[blocking]) return false;
        for (std::size_t r = 0; r < count; ++r) {
            if (need[r] > work_[r]) {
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

    IdList resources_;
    IdList agents_;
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
    const IdList resources = listed_resources(input);
    static const ResourceUnits no_units;
    std::vector<std::pair<double, AgentId>> scored;
    scored.reserve(input.max_need.size());
    for (const auto& [agent, max_needs] : input.max_need) {
        const auto held_it = input.allocation.find(agent);
        const ResourceUnits& held = held_it == input.allocation.end() ? no_units : held_it->second;
        double sum = 0.0;
        std::size_t counted = 0;
        for (const ResourceTypeId resource : resources.ids()) {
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
