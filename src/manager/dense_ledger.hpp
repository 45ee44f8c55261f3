#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "pallacorde/safety_checker.hpp"
#include "pallacorde/types.hpp"
#include "safety_passes.hpp"
#include "saturating.hpp"
#include "self_check.hpp"

namespace pallacorde {

// The manager's registries as dense rows: per agent the remaining need and the holding of every registered type,
// and the free units of every type. The manager keeps it up to date with every change, so that a safety test runs
// on it without building anything, and it remembers whether the current state is known to be safe. A row stays
// where it was placed; the test visits the rows in ascending agent id, as the safety checker lists the manager's
// agents, from a list of rows kept beside them, so that a registration appends one row (ids are handed out
// increasing) and a deregistration removes one instead of a rebuild.
//
// Its test runs the checker's passes on the kept rows, so it gives exactly what SafetyChecker::check_hypothetical
// gives on a safety input built from the registries (the same saturating arithmetic, the agents in the same order).
// Not synchronised: the manager's lock guards it; the const members may run at once under a shared hold.
class DenseLedger {
public:
    struct Grant {
        std::size_t row;
        std::size_t column;
        Units quantity;
    };
    // A test's outcome: when safe the finishing order, else `finished`, which tells per row (as row_of numbers
    // them) whether the agent could finish.
    struct Verdict {
        bool is_safe = false;
        std::vector<AgentId> safe_sequence;
        std::vector<std::uint8_t> finished;
    };

    // Takes the agents (listed as the checker lists them: the keys of `max_need`, then the other keys of
    // `allocation`, each run in ascending id), the types (the keys of `total`) and every unit from `input`, which
    // holds exactly what the manager's registries hold. Forgets whether the state was known to be safe.
    void rebuild(const SafetyCheckInput& input);
    // Marks the ledger as needing a rebuild (a type registered or removed); updates until then are ignored.
    void mark_stale() noexcept;
    // A newly registered agent's row, visited last: its id is above every listed one. The state stays known to be
    // safe only when the agent can finish first. Earlier verdicts are forgotten.
    void add_row(AgentId agent, const ResourceUnits& max_need, const ResourceUnits& held);
    // Removes a deregistered agent's row (its units already given back); the rest keep their visiting order, and a
    // safe state stays safe. Earlier verdicts are forgotten. Rows may move: look them up again.
    void remove_row(AgentId agent);
    bool stale() const noexcept { return stale_; }

    // Updates after a change of units; a type or an agent that has no place is ignored.
    void set_free(ResourceTypeId resource_type, Units free);
    void set_cell(AgentId agent, ResourceTypeId resource_type, Units max_need, Units held);
    void set_row(AgentId agent, const ResourceUnits& max_need, const ResourceUnits& held);
    // set_free and set_cell at once, for a change of one agent's holding of one type.
    void set_holding(AgentId agent, ResourceTypeId resource_type, Units free, Units max_need, Units held) {
        if (stale_) return;
        if (const auto place = place_of(agent, resource_type)) {
            set_free_at(place->column, free);
            set_cell_at(place->row, place->column, max_need, held);
            return;
        }
        set_free(resource_type, free);  // a type whose agent has no row
    }

    // Where the agent's cell of the type lies, when both have a place. The last place found is remembered, so
    // that the attempt, grant and release of one request look it up once.
    struct Place {
        std::size_t row;
        std::size_t column;
    };
    std::optional<Place> place_of(AgentId agent, ResourceTypeId resource_type) {
        if (remembered_ && remembered_->agent == agent && remembered_->resource_type == resource_type) {
            if constexpr (self_check::kCheap) verify_cheap();
            return remembered_->place;
        }
        return find_place(agent, resource_type);
    }
    std::optional<std::size_t> row_of(AgentId agent) const;
    std::optional<std::size_t> column_of(ResourceTypeId resource_type) const;
    ResourceTypeId type_at(std::size_t column) const { return types_.at(column); }
    std::size_t rows() const noexcept { return slot_agent_.size(); }

    // Whether the state is known to be safe: set by the manager after a grant it found safe, dropped by every
    // change that may make the state unsafe and by each rebuild.
    bool known_safe() const noexcept { return known_safe_ && !stale_; }
    void set_known_safe(bool safe) noexcept { known_safe_ = safe; }
    // Counts the changes after which no earlier verdict can be relied upon (rebuilds and forget_verdicts).
    std::uint64_t epoch() const noexcept { return epoch_.load(); }
    // The same, for a reader without the manager's lock (a waiting request's poll).
    const std::atomic<std::uint64_t>& epoch_counter() const noexcept { return epoch_; }
    void forget_verdicts() noexcept;
    // Counts the changes after which no verdict short of units can be relied upon: a capacity, a claim or a type
    // removed. Registrations do not move it: they change no type's available units and no other agent's claim.
    std::uint64_t shortage_epoch() const noexcept { return shortage_epoch_.load(); }
    const std::atomic<std::uint64_t>& shortage_epoch_counter() const noexcept { return shortage_epoch_; }
    void forget_shortages() noexcept { ++shortage_epoch_; }
    // No unit is large enough for the test's arithmetic to saturate: its results then follow exact arithmetic, on
    // which the shortcuts rely.
    bool exact() const noexcept { return !stale_ && magnitude_bits_ < exact_limit_; }
    // exact(), and units of `magnitude` placed beside the ledger's would keep it so.
    bool exact_with(Units magnitude) const noexcept {
        return exact() && (magnitude <= 0 || static_cast<std::uint64_t>(magnitude) <= exact_limit_);
    }

    // Whether the agent's remaining need fits in what is free of every type. After a grant to it from a safe state
    // this means the agent can finish first, so the state after the grant is safe too.
    bool fits_free(std::size_t row) const noexcept;
    // The Banker's test of the current state, or of the state after `grant`.
    Verdict check(const std::optional<Grant>& grant) const;
    // The test of the state after every grant, all to one agent and each of another type.
    Verdict check_grants(std::span<const Grant> grants) const;
    // After a test of `grant` that left the agents not `finished` unable to finish: per row, a column of a type the
    // agent is short of in the work that the finished agents leave (kFinishedRow for a finished agent). Empty when
    // some unfinished agent is short of nothing, which an exact test never leaves.
    static constexpr std::size_t kFinishedRow = static_cast<std::size_t>(-1);
    std::vector<std::size_t> short_columns(const std::vector<std::uint8_t>& finished,
                                           const std::optional<Grant>& grant) const;
    // The reason text SafetyChecker gives for the verdict.
    std::string reason(const Verdict& verdict) const;

    // Self-check (expensive): fails unless every kept unit and the agent order are what a rebuild from `input`
    // gives; verify_cheap is its cheap level.
    void verify(const SafetyCheckInput& input) const;

private:
    std::size_t cell(std::size_t row, std::size_t column) const noexcept { return row * types_.size() + column; }
    safety_passes::DenseRows kept_rows() const noexcept;
    template <typename Rows>
    // The passes from `work`, which is left holding their storage for the next test.
    Verdict run_in_order(const Rows& rows, std::vector<Units>& work) const;
    std::optional<Place> find_place(AgentId agent, ResourceTypeId resource_type);
    // The place of a listed agent in the visiting order, and the agent at a place.
    std::size_t position_of(AgentId agent) const noexcept;
    AgentId agent_at(std::size_t position) const noexcept { return slot_agent_[order_[position]]; }
    // The cheap level of verify: the remembered place is where the agent's row and the type's column lie.
    void verify_cheap() const;
    // The bits of a unit's magnitude for magnitude_bits_: |units| - 1 for a negative one, else units.
    static std::uint64_t magnitude_bits(Units units) noexcept {
        return static_cast<std::uint64_t>(units ^ (units >> 63));
    }
    void note_magnitude(Units units) noexcept { magnitude_bits_ |= magnitude_bits(units); }
    void note_row_count() noexcept;
    void set_free_at(std::size_t column, Units free) noexcept {
        free_[column] = free;
        note_magnitude(free);
    }
    void set_cell_at(std::size_t row, std::size_t column, Units max_need, Units held) noexcept {
        // As the checker fills its table: the maximum, then the holding taken from it.
        need_[cell(row, column)] = saturating::sub(max_need, held);
        held_[cell(row, column)] = held;
        magnitude_bits_ |= magnitude_bits(max_need) | magnitude_bits(held);
    }

    // The last place found by place_of; forgotten whenever rows or columns move.
    struct RememberedPlace {
        AgentId agent;
        ResourceTypeId resource_type;
        Place place;
    };
    std::optional<RememberedPlace> remembered_;
    std::vector<AgentId> slot_agent_;  // by row
    // The visiting order: the rows by position. Their agents ascend along it when every one has a claim (the
    // manager's case), as they then do in the checker's list.
    std::vector<std::size_t> order_;
    bool ascending_ = true;
    std::vector<ResourceTypeId> types_;  // by column
    std::unordered_map<AgentId, std::size_t> row_of_;
    std::unordered_map<ResourceTypeId, std::size_t> column_of_;
    std::vector<Units> need_;  // max need minus holding, saturated, row-major
    std::vector<Units> held_;
    std::vector<Units> free_;
    bool stale_ = true;
    bool known_safe_ = false;
    // The magnitude bits of every unit placed since the last rebuild, or-ed: the largest magnitude is at most one
    // more, and no unit's arithmetic can saturate while it stays below exact_limit_ (set by the number of rows).
    std::uint64_t magnitude_bits_ = 0;
    std::uint64_t exact_limit_ = 0;
    // Changed only with the manager's lock held exclusively.
    std::atomic<std::uint64_t> epoch_{0};
    std::atomic<std::uint64_t> shortage_epoch_{0};
};

}  // namespace pallacorde
