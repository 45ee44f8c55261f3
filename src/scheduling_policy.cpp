/*
 * Each policy returns a reordered copy of the requests and leaves the input as it is, and each
 * sorts stably, so requests its comparison ranks as equal keep their input order. FIFO and
 * Fairness order by submission time alone. Priority puts higher priority first. ShortestNeedFirst
 * ranks by the requesting agent's total remaining claim, taken from the snapshot. DeadlineAware
 * orders by submission time plus timeout, with requests that have no timeout after all that have
 * one. All but FIFO and Fairness break ties by submission time.
 */
#include "pallacorde/scheduling_policy.hpp"

#include <algorithm>
#include <unordered_map>

#include "saturating.hpp"
#include "units.hpp"

namespace pallacorde {

namespace {

template <typename Before>
std::vector<ResourceRequest> sorted_copy(const std::vector<ResourceRequest>& requests, Before before) {
    // The copy is the one sorted and returned; the caller's vector is left untouched.
    std::vector<ResourceRequest> ordered(requests);
    std::stable_sort(ordered.begin(), ordered.end(), before);
    return ordered;
}

bool submitted_earlier(const ResourceRequest& a, const ResourceRequest& b) noexcept {
    return a.submitted_at < b.submitted_at;
}

// Total remaining claim of an agent over every type it declared a claim for; not clamped at 0.
Units remaining_need(const AgentAllocationSnapshot& agent) {
    Units need = 0;
    // Only types with a declared claim are summed. For example, claims {1: 5, 2: 3} with
    // allocation {1: 2} give (5 - 2) + (3 - 0) = 6. An allocation above its claim lowers the
    // total.
    for (const auto& [resource_type, claim] : agent.max_claim) {
        need = saturating::add(need, saturating::sub(claim, units_or_zero(agent.allocation, resource_type)));
    }
    return need;
}

}  // namespace

std::vector<ResourceRequest> FifoPolicy::prioritize(const std::vector<ResourceRequest>& requests,
                                                    const SystemSnapshot& /*snapshot*/) const {
    return sorted_copy(requests, submitted_earlier);
}

std::string FifoPolicy::name() const {
    return "FIFO";
}

std::vector<ResourceRequest> PriorityPolicy::prioritize(const std::vector<ResourceRequest>& requests,
                                                        const SystemSnapshot& /*snapshot*/) const {
    return sorted_copy(requests, [](const ResourceRequest& a, const ResourceRequest& b) {
        // A higher priority value goes first; equal priorities fall back to the earlier
        // submission.
        if (a.priority != b.priority) return a.priority > b.priority;
        return submitted_earlier(a, b);
    });
}

std::string PriorityPolicy::name() const {
    return "Priority";
}

std::vector<ResourceRequest> ShortestNeedPolicy::prioritize(const std::vector<ResourceRequest>& requests,
                                                            const SystemSnapshot& snapshot) const {
    // A later entry for the same agent replaces an earlier one.
    std::unordered_map<AgentId, Units> needs;
    // Needs are computed once per call rather than inside the comparator, which runs many times
    // per request.
    for (const auto& agent : snapshot.agents) needs[agent.agent_id] = remaining_need(agent);
    const auto need_of = [&needs](const ResourceRequest& request) {
        const auto found = needs.find(request.agent_id);
        // A request from an agent absent from the snapshot counts as need 0, so it sorts ahead of
        // any agent with a positive remaining need.
        return found == needs.end() ? Units{0} : found->second;
    };
    return sorted_copy(requests, [&need_of](const ResourceRequest& a, const ResourceRequest& b) {
        const Units need_a = need_of(a);
        const Units need_b = need_of(b);
        if (need_a != need_b) return need_a < need_b;
        return submitted_earlier(a, b);
    });
}

std::string ShortestNeedPolicy::name() const {
    return "ShortestNeedFirst";
}

std::vector<ResourceRequest> DeadlinePolicy::prioritize(const std::vector<ResourceRequest>& requests,
                                                        const SystemSnapshot& /*snapshot*/) const {
    return sorted_copy(requests, [](const ResourceRequest& a, const ResourceRequest& b) {
        if (a.timeout && b.timeout) {
            // The deadline is submission time plus timeout, summed with the saturating helper.
            return saturating::add(a.submitted_at, *a.timeout) < saturating::add(b.submitted_at, *b.timeout);
        }
        if (!a.timeout && !b.timeout) return submitted_earlier(a, b);
        // Exactly one of the two has a timeout here, and that one goes first; the result is false
        // when only b has one, which keeps the ordering strict.
        return a.timeout.has_value();
    });
}

std::string DeadlinePolicy::name() const {
    return "DeadlineAware";
}

std::vector<ResourceRequest> FairnessPolicy::prioritize(const std::vector<ResourceRequest>& requests,
                                                        const SystemSnapshot& /*snapshot*/) const {
    return sorted_copy(requests, submitted_earlier);
}

std::string FairnessPolicy::name() const {
    return "Fairness";
}

}  // namespace pallacorde
