/*
 * Keeps every registered agent's demand mode and estimates in step with the demand estimator,
 * either by reading everything again or by applying the logged whole-agent and per-pair changes,
 * and tracks the largest estimate magnitude kept. Beside the rows it keeps the known safety as a
 * flag plus a short list of agents set aside, which most changes to an agent extend instead of
 * clearing. catch_up must run before the row readers, since they look agents up with at().
 * grant_known_safe takes set-aside agents back in when their remaining need, from need_in_mode,
 * fits what is free.
 */
#include "manager/estimated_needs.hpp"

#include <algorithm>
#include <limits>
#include <new>

#include "saturating.hpp"
#include "self_check.hpp"

namespace pallacorde {

namespace {

std::optional<Units> entry_of(const ResourceUnits& units, ResourceTypeId resource_type) {
    const auto it = units.find(resource_type);
    if (it == units.end()) return std::nullopt;
    return it->second;
}

// The absolute value without overflow: the most negative Units has no positive counterpart, so it
// maps to the maximum; -5 gives 5.
Units magnitude(Units units) noexcept {
    return units == std::numeric_limits<Units>::min() ? std::numeric_limits<Units>::max() : std::max(units, -units);
}

}  // namespace

EstimatedNeeds::EstimatedNeeds() {
    // Reserving the whole limit up front lets set_aside push within it without growing the vector.
    set_aside_.reserve(kSetAsideLimit);
}

// ---- Keeping up with the estimator -----------------------------------------------------------------

void EstimatedNeeds::catch_up(DemandEstimator& estimator, double confidence_level, const Agents& agents) {
    // The self-check compares with everything the estimator holds, so it asks for all of it.
    constexpr bool checked = self_check::kExpensive;
    // Every kept estimate was taken at the old level, so a new level, like the first call, needs a
    // full read.
    const bool read_again = !filled_ || confidence_level != confidence_level_;
    internal::DemandEstimatorAccess::take_changes(estimator, confidence_level, unread_, checked || read_again,
                                                  changes_);
    // Bumped on every catch-up, even one that changed nothing.
    ++version_;
    if (read_again || changes_.lost) {
        read_all(changes_, agents);
        confidence_level_ = confidence_level;
    } else {
        // Wholes go first: they create the rows of newly registered agents, which apply(Pair)
        // skips while the row is absent.
        try {
            for (const EstimateChanges::Whole& whole : changes_.agents) apply(whole, agents);
            for (const EstimateChanges::Pair& pair : changes_.pairs) apply(pair, agents);
        } catch (...) {
            // What the log held is not all in: everything is read again at the next catch-up.
            read_all_next();
            throw;
        }
        // Cleared only once every change is in; after a throw the next full read clears it
        // instead.
        unread_.clear();
    }
    if constexpr (checked) verify(changes_, agents);
}

void EstimatedNeeds::read_all_next() noexcept {
    filled_ = false;
    forget_safety();
}

void EstimatedNeeds::read_all(const EstimateChanges& changes, const Agents& agents) {
    // Done before touching rows_, so a throw midway leaves filled_ false and the next catch-up
    // reads everything again.
    read_all_next();  // until every row is in
    rows_.clear();
    unread_.clear();
    // largest_ covers only estimates kept since this read.
    largest_ = 0;
    for (const auto& [id, agent] : agents) {
        Row& row = rows_[id];
        const auto mode = changes.modes.find(id);
        // An agent without a logged mode takes the default; one without estimates keeps none.
        row.mode = mode == changes.modes.end() ? changes.default_mode : mode->second;
        const auto estimates = changes.all.find(id);
        if (estimates != changes.all.end()) {
            row.estimates = estimates->second;
            note_magnitude(estimates->second);
        }
    }
    filled_ = true;
}

void EstimatedNeeds::apply(const EstimateChanges::Whole& whole, const Agents& agents) {
    // Changes for an agent no longer registered are dropped; its row is already gone.
    if (agents.find(whole.agent) == agents.end()) return;
    const auto [row, inserted] = rows_.try_emplace(whole.agent);
    // A new row belongs to an agent set aside at its registration.
    if (!inserted && (row->second.mode != whole.mode || row->second.estimates != whole.estimates)) {
        // Only a real change of an existing row sets the agent aside; an identical entry keeps the
        // safety as it was.
        set_aside(whole.agent);
    }
    row->second.mode = whole.mode;
    row->second.estimates = whole.estimates;
    if (whole.estimates) note_magnitude(*whole.estimates);
}

void EstimatedNeeds::apply(const EstimateChanges::Pair& pair, const Agents& agents) {
    const auto agent = agents.find(pair.agent);
    const auto row = rows_.find(pair.agent);
    if (agent == agents.end() || row == rows_.end()) return;
    Row& kept = row->second;
    // The need before the change, to compare with the need after it.
    const Units before = need_in_mode(kept.mode, agent->second, estimates_of(pair.agent), pair.resource);
    if (pair.estimate) {
        if (!kept.estimates) kept.estimates.emplace();
        (*kept.estimates)[pair.resource] = *pair.estimate;
        note_magnitude(*pair.estimate);
    } else if (kept.estimates) {
        kept.estimates->erase(pair.resource);
        // An emptied map goes back to none, so the row compares equal with a full read, and in
        // Adaptive mode has_max_need sees no estimates.
        if (kept.estimates->empty()) kept.estimates.reset();
    }
    // A need that does not rise leaves a safe state safe.
    if (need_in_mode(kept.mode, agent->second, estimates_of(pair.agent), pair.resource) > before) {
        // Example: Hybrid, maximum 10, held 2, estimate 6 rising to 8: the need goes from 4 to 6,
        // so the agent is set aside. In Static mode estimates never move the need.
        set_aside(pair.agent);
    }
}

void EstimatedNeeds::verify(const EstimateChanges& changes, const Agents& agents) const {
    const auto same_row = [&](AgentId id) {
        const auto row = rows_.find(id);
        if (row == rows_.end()) return false;
        const auto mode = changes.modes.find(id);
        const auto estimates = changes.all.find(id);
        return row->second.mode == (mode == changes.modes.end() ? changes.default_mode : mode->second) &&
               row->second.estimates ==
                   (estimates == changes.all.end() ? std::nullopt : std::optional<ResourceUnits>(estimates->second));
    };
    // The size check rules out rows of agents gone; no agent may still wait to be read.
    const bool same =
        rows_.size() == agents.size() && unread_.empty() &&
        std::all_of(agents.begin(), agents.end(), [&](const auto& entry) { return same_row(entry.first); });
    self_check::expect(same, "the kept estimated needs differ from the demand estimator's");
}

const ResourceUnits* EstimatedNeeds::estimates_of(AgentId agent) const {
    const auto& estimates = rows_.at(agent).estimates;
    return estimates ? &*estimates : nullptr;
}

bool EstimatedNeeds::has_max_need(AgentId agent, const Agent& registered) const {
    const Row& row = rows_.at(agent);
    // Only Adaptive mode drops the declared maxima, so only there can an agent end up with no
    // maximum at all.
    return row.mode != DemandMode::Adaptive || row.estimates || !registered.current_allocation().empty();
}

void EstimatedNeeds::note_magnitude(const ResourceUnits& estimates) noexcept {
    for (const auto& [resource_type, estimate] : estimates) note_magnitude(estimate);
}

void EstimatedNeeds::note_magnitude(Units estimate) noexcept {
    largest_ = std::max(largest_, magnitude(estimate));
}

// ---- Known safety ----------------------------------------------------------------------------------

void EstimatedNeeds::note_registered(AgentId agent) {
    // Before the first full read nothing is kept, and that read takes the new agent in anyway.
    if (!filled_) return;
    try {
        unread_.push_back(agent);
    } catch (const std::bad_alloc&) {
        // Dropping the agent from unread_ would leave its row unread, so a full read is forced
        // instead.
        read_all_next();  // the registration stands; its row is read with all the others
        return;
    }
    set_aside(agent);
}

void EstimatedNeeds::note_deregistered(AgentId agent) {
    // Its units came back: the state without it is what it was with it set aside.
    rows_.erase(agent);
    // Removed from both lists too: fits_free would otherwise look a gone agent up with at() and
    // throw.
    std::erase(unread_, agent);
    std::erase(set_aside_, agent);
}

void EstimatedNeeds::note_claim_changed(AgentId agent) {
    set_aside(agent);
}

void EstimatedNeeds::forget_safety() noexcept {
    safe_ = false;
    set_aside_.clear();
}

void EstimatedNeeds::note_safe() noexcept {
    safe_ = true;
    set_aside_.clear();
}

void EstimatedNeeds::set_aside(AgentId agent) {
    // Nothing is tracked while safety is unknown, and a duplicate would only use up room.
    if (!safe_ || std::find(set_aside_.begin(), set_aside_.end(), agent) != set_aside_.end()) return;
    // Past the limit the list stops paying: the safety is dropped until note_safe.
    if (set_aside_.size() >= kSetAsideLimit) {
        forget_safety();
        return;
    }
    set_aside_.push_back(agent);  // within the room reserved
}

bool EstimatedNeeds::grant_known_safe(AgentId agent, const Agents& agents, const Resources& resources) {
    if (!safe_) return false;
    // Passes over the list until one takes nothing back. The agent itself stays, since its grant
    // is what is being judged.
    for (bool taken_back = true; taken_back;) {
        taken_back = false;
        for (auto it = set_aside_.begin(); it != set_aside_.end();) {
            if (*it != agent && fits_free(*it, agents, resources)) {
                it = set_aside_.erase(it);
                taken_back = true;
            } else {
                ++it;
            }
        }
    }
    // Example: set aside [A, B], agent A: if B fits it is taken back, leaving [A], so A's own fit
    // decides.
    const bool only_itself = set_aside_.empty() || (set_aside_.size() == 1 && set_aside_.front() == agent);
    return only_itself && fits_free(agent, agents, resources);
}

bool EstimatedNeeds::fits_free(AgentId agent, const Agents& agents, const Resources& resources) const {
    const Agent& registered = agents.at(agent);
    const Row& row = rows_.at(agent);
    const ResourceUnits* estimates = estimates_of(agent);
    // Tested over every registered type; a type the agent neither holds nor claims gives a need of
    // 0 there.
    return std::all_of(resources.begin(), resources.end(), [&](const auto& entry) {
        return need_in_mode(row.mode, registered, estimates, entry.first) <= entry.second.available();
    });
}

Units EstimatedNeeds::need_in_mode(DemandMode mode, const Agent& agent, const ResourceUnits* estimates,
                                   ResourceTypeId resource_type) {
    // Examples: Hybrid, maximum 10, estimate 6, held 8: min 6, raised to 8, need 0. Adaptive
    // without an estimate, held 3: need 0. Static is never raised: maximum 2, held 5 gives -3.
    const std::optional<Units> held = entry_of(agent.current_allocation(), resource_type);
    std::optional<Units> maximum = entry_of(agent.max_needs(), resource_type);
    if (mode != DemandMode::Static) {
        const std::optional<Units> estimate = estimates ? entry_of(*estimates, resource_type) : std::optional<Units>();
        if (mode == DemandMode::Adaptive) {
            maximum = estimate;
        } else if (estimate) {
            // Hybrid, and any value outside the enumeration: the smaller of the two where both are given.
            maximum = maximum ? std::min(*maximum, *estimate) : *estimate;
        }
        // Raised to the units held.
        if (held && (!maximum || *maximum < *held)) maximum = held;
    }
    // An absent maximum or holding counts as 0; the saturating subtraction keeps extreme units
    // from overflowing.
    return saturating::sub(maximum.value_or(0), held.value_or(0));
}

void EstimatedNeeds::verify(const SafetyCheckInput& input) const {
    if (!safe_) return;
    // A copy, so the caller's input is left as it was.
    SafetyCheckInput without = input;
    for (const AgentId agent : set_aside_) {
        const auto held = without.allocation.find(agent);
        if (held != without.allocation.end()) {
            for (const auto& [resource_type, units] : held->second) {
                // A type the test does not list (one unregistered while the agent held an entry of 0 units of it)
                // stays unlisted: an entry of it in `available` would list it, and judge every claim on it.
                if (!without.total.contains(resource_type) && !without.available.contains(resource_type)) continue;
                Units& available = without.available[resource_type];
                // The set-aside agent's holding goes back to what is free, saturating as the
                // checker adds.
                available = saturating::add(available, units);
            }
            without.allocation.erase(held);
        }
        // With its claim and holding gone, the checker no longer lists the agent.
        without.max_need.erase(agent);
    }
    self_check::expect(SafetyChecker().check_safety(without).is_safe,
                       "an unsafe state on the estimates is known to be safe");
}

}  // namespace pallacorde
