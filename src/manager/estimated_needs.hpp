#pragma once

#include <cstdint>
#include <optional>
#include <unordered_map>
#include <vector>

#include "pallacorde/demand_estimator.hpp"
#include "pallacorde/internal/demand_estimator_access.hpp"
#include "pallacorde/resource.hpp"
#include "pallacorde/safety_checker.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde {

using internal::EstimateChanges;

// The inputs of the adaptive test that come from the demand estimator (every registered agent's demand mode and
// estimates at one confidence level), kept between attempts and brought up to date from the estimator's log of
// changes, pair by pair; and what is known of the safety of the state judged on them.
//
// Known safety: while `safe_`, the state on these needs is safe once the agents set aside are taken out of it,
// their units given back. Taking an agent out of a safe state leaves it safe, and nothing an agent set aside does
// (a grant to it, a release, a new estimate or mode, its registration) changes the state without it; so each such
// change sets the agent aside instead of forgetting the safety. An agent whose remaining need fits in what is free
// can finish first and give back everything it holds, after which the others finish as they did without it: it
// can be taken back in, and a grant to it from there is safe. A release leaves a safe state safe. The reasoning
// holds in exact arithmetic, so the caller uses it only where the test's arithmetic is exact.
//
// Not synchronised: the manager's registry lock guards it, exclusively for every member but the readers.
class EstimatedNeeds {
public:
    using Agents = std::unordered_map<AgentId, Agent>;
    using Resources = std::unordered_map<ResourceTypeId, Resource>;

    EstimatedNeeds();

    // Brings the kept modes and estimates of every registered agent up to what the estimator holds now, at the
    // level (all of them read again at the first call or when the level changed or the log was lost).
    void catch_up(DemandEstimator& estimator, double confidence_level, const Agents& agents);
    // Counts the catch-ups: the kept needs are as they were while it stays the same.
    std::uint64_t version() const noexcept { return version_; }
    // The largest magnitude of an estimate kept since the last full read.
    Units largest_estimate() const noexcept { return largest_; }

    // After catch_up, for a registered agent.
    DemandMode mode_of(AgentId agent) const { return rows_.at(agent).mode; }
    const ResourceUnits* estimates_of(AgentId agent) const;
    // Whether the adaptive test lists a maximum need for the agent (not so in Adaptive mode without estimates and
    // holdings).
    bool has_max_need(AgentId agent, const Agent& registered) const;

    // ---- Changes of the registries, each told after it was made.
    void note_registered(AgentId agent);
    void note_deregistered(AgentId agent);
    void note_granted(AgentId agent) {
        if (safe_) set_aside(agent);
    }
    // The agent's declared maxima changed.
    void note_claim_changed(AgentId agent);
    // A change after which nothing is known: a type registered, a capacity changed, units that did not come back.
    void forget_safety() noexcept;
    // After a grant found safe on the kept needs: the state is safe.
    void note_safe() noexcept;

    // Whether the grant of any quantity the type has free to the agent is known to be safe: the state is, with at
    // most the agent itself set aside, and the agent's remaining need fits in what is free (which the grant
    // lowers on both sides alike). Agents set aside that can finish first are taken back in on the way.
    bool grant_known_safe(AgentId agent, const Agents& agents, const Resources& resources);

    // The agent's remaining need of the type in the adaptive test, with `estimates` its estimates (nullptr: none).
    static Units need_in_mode(DemandMode mode, const Agent& agent, const ResourceUnits* estimates,
                              ResourceTypeId resource_type);

    // Self-check (expensive) of the known safety: fails unless `input`, the adaptive test's input on the kept needs,
    // is safe once the agents set aside are taken out. The kept rows are checked by the other verify.
    void verify(const SafetyCheckInput& input) const;

private:
    struct Row {
        DemandMode mode = DemandMode::Static;
        std::optional<ResourceUnits> estimates;
    };
    static constexpr std::size_t kSetAsideLimit = 16;

    void read_all(const EstimateChanges& changes, const Agents& agents);
    // Nothing kept is relied upon until the next catch-up has read everything again.
    void read_all_next() noexcept;
    void apply(const EstimateChanges::Whole& whole, const Agents& agents);
    void apply(const EstimateChanges::Pair& pair, const Agents& agents);
    void set_aside(AgentId agent);
    bool fits_free(AgentId agent, const Agents& agents, const Resources& resources) const;
    void note_magnitude(const ResourceUnits& estimates) noexcept;
    void note_magnitude(Units estimate) noexcept;
    // Self-check (expensive) of the kept rows: aborts when they differ from `changes`, a full read of the estimator.
    void verify(const EstimateChanges& changes, const Agents& agents) const;

    std::unordered_map<AgentId, Row> rows_;
    // Registered since the last catch-up: their modes and estimates are read at the next.
    std::vector<AgentId> unread_;
    bool filled_ = false;
    double confidence_level_ = 0.0;
    bool safe_ = false;
    std::vector<AgentId> set_aside_;
    Units largest_ = 0;
    std::uint64_t version_ = 0;
    EstimateChanges changes_;  // the last catch-up's, its storage reused
};

}  // namespace pallacorde
