/*
 * Keeps a dense copy of the safety check's input: one row per agent and one column per resource
 * type, flat need and held tables, a free vector, and a doubly linked visiting order over the
 * rows. rebuild fills it from a SafetyCheckInput, then add_row, remove_row, set_free and set_cell
 * patch it in place until mark_stale turns every patch into a no-op until the next rebuild. check
 * and check_grants run safety_passes over the rows in visiting order and translate the positions
 * it returns into agent ids or per-row finished flags. Every change that can alter a verdict moves
 * the epoch through forget_verdicts, and matches compares the patched state against a fresh
 * rebuild.
 */
#include "dense_ledger.hpp"

#include <algorithm>
#include <limits>
#include <numeric>
#include <span>
#include <type_traits>
#include <utility>

#include "safety_passes.hpp"
#include "saturating.hpp"
#include "units.hpp"

namespace pallacorde {

namespace {

// Units of at most this magnitude, times the number of agents plus a margin, stay clear of the int64 limits
// wherever the test adds them up.
constexpr Units kExactBound = Units{1} << 61;

// Rows read in a visiting order of their own: agent index i of the passes is row order[i].
template <typename Rows>
class RowsInOrder {
public:
    // Borrows both the rows and the order, so they must outlive the view; in run_in_order the view
    // lasts only one run_passes call.
    RowsInOrder(const Rows& rows, std::span<const std::size_t> order) noexcept : rows_(rows), order_(order) {}

    // The agent count is the length of the order, which refresh_order keeps equal to the number of
    // linked rows before each run.
    std::size_t agent_count() const noexcept { return order_.size(); }
    std::size_t type_count() const noexcept { return rows_.type_count(); }
    template <typename Visit>
    void for_each_cell(std::size_t agent, Visit&& visit) const {
        // Each agent index goes through order_ before it reaches the underlying rows, so agent 0
        // is the first row in visiting order, not storage row 0.
        rows_.for_each_cell(order_[agent], visit);
    }
    bool can_finish(std::size_t agent, std::span<const Units> work, std::size_t& hint) const noexcept {
        return rows_.can_finish(order_[agent], work, hint);
    }
    bool any_negative_holding() const noexcept { return rows_.any_negative_holding(); }
    static constexpr bool lists_every_type = Rows::lists_every_type;

private:
    const Rows& rows_;
    std::span<const std::size_t> order_;
};
// Checks that the reordering view still meets the AgentRows concept that run_passes is given.
static_assert(safety_passes::AgentRows<RowsInOrder<safety_passes::DenseRows>>);
// run_in_order rewrites the vector of finishing positions into agent ids without copying it, which
// works only because both types are the same.
static_assert(std::is_same_v<std::size_t, AgentId>, "a finishing order of indices is turned into ids in place");

}  // namespace

// Rows come first from max_need's agents, then from allocation's agents not already seen;
// emplace's second flag drops repeats, so an agent in both maps gets one row. Example: max_need
// keys 7, 3 and allocation keys 3, 9 in that iteration order give agent 7 row 0, agent 3 row 1 and
// agent 9 row 2.
void DenseLedger::rebuild(const SafetyCheckInput& input) {
    remembered_.reset();
    slot_agent_.clear();
    types_.clear();
    row_of_.clear();
    column_of_.clear();
    for (const auto& [agent, units] : input.max_need) {
        if (row_of_.emplace(agent, slot_agent_.size()).second) slot_agent_.push_back(agent);
    }
    for (const auto& [agent, units] : input.allocation) {
        if (row_of_.emplace(agent, slot_agent_.size()).second) slot_agent_.push_back(agent);
    }
    const std::size_t rows = slot_agent_.size();
    note_row_count();
    // The visiting order starts as the storage order, so the order caches are already current and
    // order_stale_ can be cleared.
    ordered_agents_ = slot_agent_;
    order_.resize(rows);
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    order_stale_ = false;
    next_.resize(rows);
    previous_.resize(rows);
    for (std::size_t row = 0; row < rows; ++row) {
        // The last row's next and the first row's previous are kNone, which ends the walks in
        // refresh_order and matches.
        next_[row] = row + 1 < rows ? row + 1 : kNone;
        previous_[row] = row > 0 ? row - 1 : kNone;
    }
    first_ = rows > 0 ? 0 : kNone;
    last_ = rows > 0 ? rows - 1 : kNone;
    // Columns come only from total's types; a type that appears only in available, max_need or
    // allocation gets no column and is ignored everywhere.
    for (const auto& [resource_type, units] : input.total) {
        if (column_of_.emplace(resource_type, types_.size()).second) types_.push_back(resource_type);
    }
    magnitude_bits_ = 0;
    free_.assign(types_.size(), 0);
    for (std::size_t column = 0; column < types_.size(); ++column) {
        free_[column] = units_or_zero(input.available, types_[column]);
        note_magnitude(free_[column]);
        note_magnitude(units_or_zero(input.total, types_[column]));
    }
    // Both tables start at zero, so an agent missing from one map holds zeros there.
    need_.assign(slot_agent_.size() * types_.size(), 0);
    held_.assign(slot_agent_.size() * types_.size(), 0);
    static const ResourceUnits none;
    for (std::size_t row = 0; row < slot_agent_.size(); ++row) {
        const auto max_need = input.max_need.find(slot_agent_[row]);
        const auto held = input.allocation.find(slot_agent_[row]);
        set_row(slot_agent_[row], max_need == input.max_need.end() ? none : max_need->second,
                held == input.allocation.end() ? none : held->second);
    }
    // stale_ is cleared only once the tables are complete; forget_verdicts then moves the epoch so
    // that verdicts kept against the old state no longer match it.
    stale_ = false;
    forget_verdicts();
}

// After this the patching methods return at once and matches reports true, so the ledger is usable
// again only after a rebuild.
void DenseLedger::mark_stale() noexcept {
    remembered_.reset();
    stale_ = true;
    forget_verdicts();
}

// Clears the known-safe flag and advances epoch_; add_row and remove_row save the flag first and
// restore it when the change provably keeps safety.
void DenseLedger::forget_verdicts() noexcept {
    known_safe_ = false;
    ++epoch_;
}

// The new row is stored at the end of the tables but linked just before visited_after's row in the
// visiting order; when visited_after is absent or has no row, link_before gets kNone and appends
// it at the tail.
void DenseLedger::add_row(AgentId agent, std::optional<AgentId> visited_after, const ResourceUnits& max_need,
                          const ResourceUnits& held) {
    if (stale_) return;
    const std::size_t row = slot_agent_.size();
    // Looked up before the new agent enters row_of_ and slot_agent_.
    const auto next = visited_after ? row_of(*visited_after) : std::nullopt;
    slot_agent_.push_back(agent);
    note_row_count();
    row_of_.emplace(agent, row);
    next_.push_back(kNone);
    previous_.push_back(kNone);
    link_before(row, next.value_or(kNone));
    need_.resize(need_.size() + types_.size(), 0);
    held_.resize(held_.size() + types_.size(), 0);
    set_row(agent, max_need, held);
    // From a safe state, an agent that can finish first leaves the others their order: still safe.
    const bool still_safe = known_safe_ && fits_free(row);
    // still_safe is computed before forget_verdicts clears known_safe_, then put back.
    forget_verdicts();
    known_safe_ = still_safe;
}

// Unknown agents are ignored. The row is unlinked first, so that next_[last] below can no longer
// point at the removed row.
void DenseLedger::remove_row(AgentId agent) {
    if (stale_) return;
    const auto found = row_of_.find(agent);
    if (found == row_of_.end()) return;
    const std::size_t row = found->second;
    row_of_.erase(found);
    remembered_.reset();
    unlink(row);
    // The last row moves into the freed one, taking its place in the visiting order along.
    const std::size_t last = slot_agent_.size() - 1;
    if (row != last) {
        // Example: visiting order 0→2→1, removing row 0: after unlink(0) the list is 2→1, next_[2]
        // is 1, unlink(2) leaves 1, and link_before(0, 1) gives 0→1, with row 0 now holding row
        // 2's cells and agent.
        const std::size_t next = next_[last];
        unlink(last);
        link_before(row, next);
        const std::size_t columns = types_.size();
        std::copy_n(need_.begin() + static_cast<std::ptrdiff_t>(cell(last, 0)), columns,
                    need_.begin() + static_cast<std::ptrdiff_t>(cell(row, 0)));
        std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(cell(last, 0)), columns,
                    held_.begin() + static_cast<std::ptrdiff_t>(cell(row, 0)));
        slot_agent_[row] = slot_agent_[last];
        // The moved agent's entry must point at its new row; the removed agent's entry was already
        // erased.
        row_of_[slot_agent_[row]] = row;
    }
    slot_agent_.pop_back();
    note_row_count();
    next_.pop_back();
    previous_.pop_back();
    // Each table shrinks by one row's worth of columns, dropping the moved row's old copy at the
    // end.
    need_.resize(need_.size() - types_.size());
    held_.resize(held_.size() - types_.size());
    // The agent's units went back before: whoever could finish still can, in the same order.
    const bool still_safe = known_safe_;
    forget_verdicts();
    known_safe_ = still_safe;
}

// previous is the row now before next, or the tail when next is kNone; the two assignments then
// point next's back link (or last_) and previous's forward link (or first_) at row. On an empty
// list with next kNone, both first_ and last_ become row.
void DenseLedger::link_before(std::size_t row, std::size_t next) noexcept {
    const std::size_t previous = next == kNone ? last_ : previous_[next];
    next_[row] = next;
    previous_[row] = previous;
    (next == kNone ? last_ : previous_[next]) = row;
    (previous == kNone ? first_ : next_[previous]) = row;
    order_stale_ = true;
}

// Bridges the neighbours, or first_ and last_, over row; row's own links are left stale and are
// overwritten when it is linked again.
void DenseLedger::unlink(std::size_t row) noexcept {
    const std::size_t next = next_[row];
    const std::size_t previous = previous_[row];
    (next == kNone ? last_ : previous_[next]) = previous;
    (previous == kNone ? first_ : next_[previous]) = next;
    order_stale_ = true;
}

// Walks the list from first_ to rebuild order_ and ordered_agents_, only when a link changed since
// the last walk.
void DenseLedger::refresh_order() {
    if (!order_stale_) return;
    order_.clear();
    ordered_agents_.clear();
    for (std::size_t row = first_; row != kNone; row = next_[row]) {
        order_.push_back(row);
        ordered_agents_.push_back(slot_agent_[row]);
    }
    order_stale_ = false;
}

// Example: with 4 rows the limit is 2^61 / 8 = 2^58; the added 4 keeps the divisor nonzero when
// there are no rows.
void DenseLedger::note_row_count() noexcept {
    exact_limit_ = static_cast<std::uint64_t>(kExactBound) / (slot_agent_.size() + 4);
}

// Unknown types, and in set_cell unknown agents, are ignored just like calls on a stale ledger.
void DenseLedger::set_free(ResourceTypeId resource_type, Units free) {
    if (stale_) return;
    const auto column = column_of(resource_type);
    if (column) set_free_at(*column, free);
}

void DenseLedger::set_cell(AgentId agent, ResourceTypeId resource_type, Units max_need, Units held) {
    if (stale_) return;
    const auto row = row_of(agent);
    const auto column = column_of(resource_type);
    if (row && column) set_cell_at(*row, *column, max_need, held);
}

// Requires remembered_ to be set, since it is dereferenced; rebuild, mark_stale and remove_row
// reset it because they can move rows.
void DenseLedger::verify_remembered() const {
    self_check::expect(row_of(remembered_->agent) == remembered_->place.row &&
                           column_of(remembered_->resource_type) == remembered_->place.column,
                       "the ledger's remembered cell is not where its agent and type lie");
}

// Types missing from either map write zero, so the whole row is replaced; types in the maps that
// have no column are skipped.
void DenseLedger::set_row(AgentId agent, const ResourceUnits& max_need, const ResourceUnits& held) {
    const auto row = row_of(agent);
    if (!row) return;
    for (std::size_t column = 0; column < types_.size(); ++column) {
        set_cell_at(*row, column, units_or_zero(max_need, types_[column]), units_or_zero(held, types_[column]));
    }
}

// Remembers the agent and type together with their place, so verify_remembered can later confirm
// the place still belongs to them.
std::optional<DenseLedger::Place> DenseLedger::find_place(AgentId agent, ResourceTypeId resource_type) {
    const auto row = row_of(agent);
    const auto column = column_of(resource_type);
    if (!row || !column) return std::nullopt;
    remembered_ = RememberedPlace{agent, resource_type, Place{*row, *column}};
    return remembered_->place;
}

std::optional<std::size_t> DenseLedger::row_of(AgentId agent) const {
    const auto it = row_of_.find(agent);
    if (it == row_of_.end()) return std::nullopt;
    return it->second;
}

std::optional<std::size_t> DenseLedger::column_of(ResourceTypeId resource_type) const {
    const auto it = column_of_.find(resource_type);
    if (it == column_of_.end()) return std::nullopt;
    return it->second;
}

safety_passes::DenseRows DenseLedger::kept_rows() const noexcept {
    return safety_passes::DenseRows(slot_agent_.size(), types_.size(), need_, held_);
}

// True only when the row's need is at most the free units in each column; with no columns it is
// true.
bool DenseLedger::fits_free(std::size_t row) const noexcept {
    const Units* need = need_.data() + cell(row, 0);
    const Units* free = free_.data();
    const std::size_t columns = types_.size();
    for (std::size_t column = 0; column < columns; ++column) {
        if (need[column] > free[column]) return false;
    }
    return true;
}

DenseLedger::Verdict DenseLedger::check(const std::optional<Grant>& grant) {
    if (!grant) return check_grants({});
    return check_grants(std::span<const Grant>(&*grant, 1));
}

// Every grant is assumed to name the first grant's row, since only that row is copied. The work
// vector reuses the buffer run_in_order hands back in spare_work_, so repeated checks keep one
// allocation.
DenseLedger::Verdict DenseLedger::check_grants(std::span<const Grant> grants) {
    refresh_order();
    std::vector<Units> work = std::move(spare_work_);
    work.assign(free_.begin(), free_.end());
    if (grants.empty()) return run_in_order(kept_rows(), std::move(work));
    // Only the requester's row changes: a copy of it with the grants applied stands in for the kept one.
    const std::size_t row = grants.front().row;
    const std::size_t columns = types_.size();
    const auto row_start = static_cast<std::ptrdiff_t>(cell(row, 0));
    std::vector<Units>& granted = spare_row_;
    // spare_row_ is reused across calls: its first half holds the copied need, its second half the
    // copied held units.
    granted.resize(2 * columns);
    std::copy_n(need_.begin() + row_start, columns, granted.begin());
    std::copy_n(held_.begin() + row_start, columns, granted.begin() + static_cast<std::ptrdiff_t>(columns));
    const std::span<Units> granted_need = std::span<Units>(granted).first(columns);
    const std::span<Units> granted_held = std::span<Units>(granted).subspan(columns);
    for (const Grant& grant : grants) {
        // Each grant lowers its column's work, saturating instead of overflowing, and grant_units
        // moves the quantity within the copied row, leaving the kept tables untouched.
        work[grant.column] = saturating::sub(work[grant.column], grant.quantity);
        safety_passes::grant_units(granted_need[grant.column], granted_held[grant.column], grant.quantity);
    }
    const safety_passes::DenseRowsWithReplacedRow rows(kept_rows(), row, granted_need, granted_held);
    return run_in_order(rows, std::move(work));
}

// Rebuilds the work the finished rows leave behind, then gives each unfinished row the first
// column whose need exceeds that work. finished is indexed by storage row, and a length mismatch
// returns empty. Example: free {1, 0} and finished row 0 holding {2, 1} give work {3, 1}, so an
// unfinished row needing {2, 4} is short of column 1.
std::vector<std::size_t> DenseLedger::short_columns(const std::vector<std::uint8_t>& finished,
                                                    const std::optional<Grant>& grant) const {
    const std::size_t columns = types_.size();
    if (finished.size() != slot_agent_.size()) return {};
    // Applies the grant only to its own cell, so each pair is what the test saw for that cell.
    const auto need_of = [&](std::size_t row, std::size_t column) {
        Units need = need_[cell(row, column)];
        Units held = held_[cell(row, column)];
        if (grant && grant->row == row && grant->column == column)
            safety_passes::grant_units(need, held, grant->quantity);
        return std::pair{need, held};
    };
    std::vector<Units> work = free_;
    if (grant) work[grant->column] = saturating::sub(work[grant->column], grant->quantity);
    for (std::size_t row = 0; row < slot_agent_.size(); ++row) {
        if (!finished[row]) continue;
        for (std::size_t column = 0; column < columns; ++column) {
            work[column] = saturating::add(work[column], need_of(row, column).second);
        }
    }
    std::vector<std::size_t> short_of(slot_agent_.size(), kFinishedRow);
    for (std::size_t row = 0; row < slot_agent_.size(); ++row) {
        if (finished[row]) continue;
        for (std::size_t column = 0; column < columns && short_of[row] == kFinishedRow; ++column) {
            if (need_of(row, column).first > work[column]) short_of[row] = column;
        }
        // An unfinished row with no shortfall could have finished, so the flags do not fit this
        // state and nothing is returned.
        if (short_of[row] == kFinishedRow) return {};
    }
    return short_of;
}

template <typename Rows>
DenseLedger::Verdict DenseLedger::run_in_order(const Rows& rows, std::vector<Units> work) {
    auto outcome = safety_passes::run_passes(RowsInOrder<Rows>(rows, order_), std::move(work));
    spare_work_ = std::move(outcome.work);
    Verdict verdict;
    verdict.is_safe = outcome.all_finished();
    if (verdict.is_safe) {
        // Agent ids and indices are both 64-bit unsigned here: the sequence is turned into ids in place.
        std::vector<std::size_t> sequence = std::move(outcome.sequence);
        for (std::size_t& agent : sequence) agent = ordered_agents_[agent];
        verdict.safe_sequence = std::move(sequence);
        return verdict;
    }
    verdict.finished.assign(order_.size(), 0);
    // Positions in visiting order map through order_ to storage rows, so finished is indexed like
    // the tables and like short_columns expects.
    for (const std::size_t position : outcome.sequence) verdict.finished[order_[position]] = 1;
    return verdict;
}

// Turns the row-indexed finished flags back into visiting positions, aligned with ordered_agents_.
// An unsafe verdict must carry one flag per row.
std::string DenseLedger::reason(const Verdict& verdict) {
    refresh_order();
    if (verdict.is_safe) return safety_passes::verdict_reason(ordered_agents_, true, {});
    std::vector<std::uint8_t> by_position(order_.size());
    for (std::size_t position = 0; position < order_.size(); ++position) {
        by_position[position] = verdict.finished[order_[position]];
    }
    return safety_passes::verdict_reason(ordered_agents_, false, by_position);
}

// A fresh rebuild lays rows out in the input's own iteration order, so the patched state matches
// only if its visiting order equals that order. The walk stops once it has more entries than there
// are rows, and any other length fails the test below.
bool DenseLedger::matches(const SafetyCheckInput& input) const {
    if (stale_) return true;
    std::vector<std::size_t> order;
    std::vector<AgentId> ordered_agents;
    for (std::size_t row = first_; row != kNone && order.size() <= slot_agent_.size(); row = next_[row]) {
        order.push_back(row);
        ordered_agents.push_back(slot_agent_[row]);
    }
    DenseLedger fresh;
    fresh.rebuild(input);
    // exact() > fresh.exact() fails when this ledger reports exact and a rebuild would not. The
    // cached order is compared only when it is not stale.
    if (fresh.ordered_agents_ != ordered_agents || fresh.types_ != types_ || fresh.free_ != free_ ||
        exact() > fresh.exact() || order.size() != slot_agent_.size() || row_of_.size() != slot_agent_.size() ||
        (!order_stale_ && (order_ != order || ordered_agents_ != ordered_agents))) {
        return false;
    }
    const std::size_t columns = types_.size();
    // Each position's row must map back to its agent through row_of_ and hold the same need and
    // held cells as the fresh ledger's row at that position.
    for (std::size_t position = 0; position < order.size(); ++position) {
        const std::size_t row = order[position];
        if (row_of(ordered_agents[position]) != row ||
            !std::equal(need_.begin() + static_cast<std::ptrdiff_t>(cell(row, 0)),
                        need_.begin() + static_cast<std::ptrdiff_t>(cell(row, 0) + columns),
                        fresh.need_.begin() + static_cast<std::ptrdiff_t>(fresh.cell(position, 0))) ||
            !std::equal(held_.begin() + static_cast<std::ptrdiff_t>(cell(row, 0)),
                        held_.begin() + static_cast<std::ptrdiff_t>(cell(row, 0) + columns),
                        fresh.held_.begin() + static_cast<std::ptrdiff_t>(fresh.cell(position, 0)))) {
            return false;
        }
    }
    return true;
}

}  // namespace pallacorde
