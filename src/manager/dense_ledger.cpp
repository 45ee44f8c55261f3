/*
 * Keeps the safety check's input as flat tables, need_ and held_, with one row per agent and one
 * column per resource type, plus free_ per column, and updates them in place. rebuild lays rows
 * out from a SafetyCheckInput; add_row, remove_row, set_free and set_cell edit them, and do
 * nothing after mark_stale until the next rebuild. order_ gives the visiting order of rows, which
 * RowsInOrder feeds to safety_passes::run_passes in check and check_grants. reason and
 * short_columns explain a verdict, and verify compares the kept tables with a fresh rebuild.
 */
#include "manager/dense_ledger.hpp"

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
    // Holds a reference to rows and a view of order, so both must outlive the adapter;
    // run_in_order builds it inside the one call that uses it.
    RowsInOrder(const Rows& rows, std::span<const std::size_t> order) noexcept : rows_(rows), order_(order) {}

    std::size_t agent_count() const noexcept { return order_.size(); }
    std::size_t type_count() const noexcept { return rows_.type_count(); }
    template <typename Visit>
    void for_each_cell(std::size_t agent, Visit&& visit) const {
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
// Checks at compile time that the adapter meets the concept run_passes expects of its rows.
static_assert(safety_passes::AgentRows<RowsInOrder<safety_passes::DenseRows>>);
static_assert(std::is_same_v<std::size_t, AgentId>, "a finishing order of indices is turned into ids in place");

// Storage kept per thread between tests, so that a test allocates only for its verdict and readers that share the
// manager's lock may test at once: the work vector, and the requester's row with the grants applied.
struct Scratch {
    std::vector<Units> work;
    std::vector<Units> granted_row;
};

Scratch& scratch() {
    // Each thread keeps its own buffers, whose capacity carries over to that thread's next test.
    thread_local Scratch kept;
    return kept;
}

// The keys of the map in ascending id, leaving out those of `listed`.
template <typename Map>
std::vector<AgentId> keys_in_order(const Map& map, const Map* listed = nullptr) {
    std::vector<AgentId> keys;
    keys.reserve(map.size());
    for (const auto& entry : map) {
        if (listed == nullptr || !listed->contains(entry.first)) keys.push_back(entry.first);
    }
    // The map is walked in its own order and sorted afterwards, so the keys come out ascending
    // whatever order the map iterates in.
    std::sort(keys.begin(), keys.end());
    return keys;
}

}  // namespace

void DenseLedger::rebuild(const SafetyCheckInput& input) {
    remembered_.reset();
    types_.clear();
    row_of_.clear();
    column_of_.clear();
    // As the checker lists agents: those with a claim, then those that only hold, each run in ascending id.
    slot_agent_ = keys_in_order(input.max_need);
    const std::vector<AgentId> holding_only = keys_in_order(input.allocation, &input.max_need);
    slot_agent_.insert(slot_agent_.end(), holding_only.begin(), holding_only.end());
    // Only with no holding-only agents is the whole row list in ascending id, which lets
    // position_of search order_ by bisection; add_row expects each new agent above the last
    // visited one, which keeps this true.
    ascending_ = holding_only.empty();
    for (std::size_t row = 0; row < slot_agent_.size(); ++row) row_of_.emplace(slot_agent_[row], row);
    note_row_count();
    order_.resize(slot_agent_.size());
    // Rows start in visiting order: row i is visited i-th.
    std::iota(order_.begin(), order_.end(), std::size_t{0});
    for (const auto& [resource_type, units] : input.total) {
        // Columns follow the iteration order of input.total, each type once.
        if (column_of_.emplace(resource_type, types_.size()).second) types_.push_back(resource_type);
    }
    // magnitude_bits_ starts over and takes in each column's available and total units.
    magnitude_bits_ = 0;
    free_.assign(types_.size(), 0);
    for (std::size_t column = 0; column < types_.size(); ++column) {
        free_[column] = units_or_zero(input.available, types_[column]);
        note_magnitude(free_[column]);
        note_magnitude(units_or_zero(input.total, types_[column]));
    }
    // Each row is a run of types_.size() cells starting at cell(row, 0); 3 agents and 2 types give
    // 6 cells in each table.
    need_.assign(slot_agent_.size() * types_.size(), 0);
    held_.assign(slot_agent_.size() * types_.size(), 0);
    // An empty map, read as zero for every type, for an agent missing from one of the two inputs.
    static const ResourceUnits none;
    for (std::size_t row = 0; row < slot_agent_.size(); ++row) {
        const auto max_need = input.max_need.find(slot_agent_[row]);
        const auto held = input.allocation.find(slot_agent_[row]);
        set_row(slot_agent_[row], max_need == input.max_need.end() ? none : max_need->second,
                held == input.allocation.end() ? none : held->second);
    }
    // Clears stale_, so later updates apply again.
    stale_ = false;
    forget_verdicts();
}

void DenseLedger::mark_stale() noexcept {
    remembered_.reset();
    // From here on add_row, remove_row, set_free and set_cell do nothing and verify compares
    // nothing, until rebuild.
    stale_ = true;
    forget_verdicts();
}

void DenseLedger::forget_verdicts() noexcept {
    known_safe_ = false;
    ++epoch_;
}

void DenseLedger::add_row(AgentId agent, const ResourceUnits& max_need, const ResourceUnits& held) {
    if (stale_) return;
    // The new agent must come after the last visited one, so that appending keeps order_ ascending
    // for position_of's bisection.
    if constexpr (self_check::kCheap) {
        self_check::expect(order_.empty() || agent_at(order_.size() - 1) < agent,
                           "a row is added for an agent below the last one visited");
    }
    const std::size_t row = slot_agent_.size();
    slot_agent_.push_back(agent);
    note_row_count();
    row_of_.emplace(agent, row);
    order_.push_back(row);
    // A row of zeros is appended to both tables, and set_row then fills it.
    need_.resize(need_.size() + types_.size(), 0);
    held_.resize(held_.size() + types_.size(), 0);
    set_row(agent, max_need, held);
    // From a safe state, an agent that can finish first leaves the others their order: still safe.
    const bool still_safe = known_safe_ && fits_free(row);
    // known_safe_ is read before forget_verdicts clears it and written back afterwards.
    forget_verdicts();
    known_safe_ = still_safe;
}

void DenseLedger::remove_row(AgentId agent) {
    if (stale_) return;
    const auto found = row_of_.find(agent);
    if (found == row_of_.end()) return;
    const std::size_t row = found->second;
    row_of_.erase(found);
    // Rows may move below, so the remembered place is dropped.
    remembered_.reset();
    const auto position = static_cast<std::ptrdiff_t>(position_of(agent));
    // For rows A, B, C visited in that order, removing A leaves order_ as [1, 2]; C's entry then
    // becomes 0, C's cells move to row 0, and slot_agent_ ends as [C, B], still visited B then C.
    order_.erase(order_.begin() + position);
    // The last row moves into the freed one, taking its place in the visiting order along.
    const std::size_t last = slot_agent_.size() - 1;
    if (row != last) {
        // position_of still finds the last agent here, since slot_agent_ has not changed yet.
        order_[position_of(slot_agent_[last])] = row;
        const std::size_t columns = types_.size();
        std::copy_n(need_.begin() + static_cast<std::ptrdiff_t>(cell(last, 0)), columns,
                    need_.begin() + static_cast<std::ptrdiff_t>(cell(row, 0)));
        std::copy_n(held_.begin() + static_cast<std::ptrdiff_t>(cell(last, 0)), columns,
                    held_.begin() + static_cast<std::ptrdiff_t>(cell(row, 0)));
        slot_agent_[row] = slot_agent_[last];
        row_of_[slot_agent_[row]] = row;
    }
    slot_agent_.pop_back();
    note_row_count();
    need_.resize(need_.size() - types_.size());
    held_.resize(held_.size() - types_.size());
    // The agent's units went back before: whoever could finish still can, in the same order.
    const bool still_safe = known_safe_;
    forget_verdicts();
    known_safe_ = still_safe;
}

std::size_t DenseLedger::position_of(AgentId agent) const noexcept {
    const auto agent_of = [this](std::size_t row) { return slot_agent_[row]; };
    // Bisection over the visiting order by agent id when ascending_, otherwise a linear scan; for
    // an agent not present the result is the insertion point or order_.size().
    const auto found = ascending_ ? std::ranges::lower_bound(order_, agent, {}, agent_of)
                                  : std::ranges::find(order_, agent, agent_of);
    return static_cast<std::size_t>(found - order_.begin());
}

void DenseLedger::note_row_count() noexcept {
    // With 12 rows the limit is 2^61 / 16 = 2^57; the added 4 keeps the divisor positive when
    // there are no rows.
    exact_limit_ = static_cast<std::uint64_t>(kExactBound) / (slot_agent_.size() + 4);
}

void DenseLedger::set_free(ResourceTypeId resource_type, Units free) {
    if (stale_) return;
    const auto column = column_of(resource_type);
    // Types without a column are ignored, as are unknown agents in set_cell.
    if (column) set_free_at(*column, free);
}

void DenseLedger::set_cell(AgentId agent, ResourceTypeId resource_type, Units max_need, Units held) {
    if (stale_) return;
    const auto row = row_of(agent);
    const auto column = column_of(resource_type);
    if (row && column) set_cell_at(*row, *column, max_need, held);
}

void DenseLedger::verify_cheap() const {
    // Reads remembered_ without checking it, so this may be called only while a place is
    // remembered.
    self_check::expect(row_of(remembered_->agent) == remembered_->place.row &&
                           column_of(remembered_->resource_type) == remembered_->place.column,
                       "the ledger's remembered cell is not where its agent and type lie");
}

void DenseLedger::set_row(AgentId agent, const ResourceUnits& max_need, const ResourceUnits& held) {
    const auto row = row_of(agent);
    if (!row) return;
    for (std::size_t column = 0; column < types_.size(); ++column) {
        // Types not among the columns are dropped; columns the maps do not list are set to zero.
        set_cell_at(*row, column, units_or_zero(max_need, types_[column]), units_or_zero(held, types_[column]));
    }
}

std::optional<DenseLedger::Place> DenseLedger::find_place(AgentId agent, ResourceTypeId resource_type) {
    const auto row = row_of(agent);
    const auto column = column_of(resource_type);
    if (!row || !column) return std::nullopt;
    // A place is remembered only when both agent and type are known; otherwise the earlier one
    // stays.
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

bool DenseLedger::fits_free(std::size_t row) const noexcept {
    const Units* need = need_.data() + cell(row, 0);
    const Units* free = free_.data();
    const std::size_t columns = types_.size();
    for (std::size_t column = 0; column < columns; ++column) {
        // Example: need {2, 3} against free {2, 2} fails at column 1; a need equal to the free
        // units fits.
        if (need[column] > free[column]) return false;
    }
    return true;
}

DenseLedger::Verdict DenseLedger::check(const std::optional<Grant>& grant) const {
    if (!grant) return check_grants({});
    return check_grants(std::span<const Grant>(&*grant, 1));
}

DenseLedger::Verdict DenseLedger::check_grants(std::span<const Grant> grants) const {
    Scratch& kept = scratch();
    std::vector<Units>& work = kept.work;
    work.assign(free_.begin(), free_.end());
    if (grants.empty()) return run_in_order(kept_rows(), work);
    // Only the requester's row changes: a copy of it with the grants applied stands in for the kept one.
    const std::size_t row = grants.front().row;
    const std::size_t columns = types_.size();
    const auto row_start = static_cast<std::ptrdiff_t>(cell(row, 0));
    std::vector<Units>& granted = kept.granted_row;
    granted.resize(2 * columns);
    std::copy_n(need_.begin() + row_start, columns, granted.begin());
    std::copy_n(held_.begin() + row_start, columns, granted.begin() + static_cast<std::ptrdiff_t>(columns));
    const std::span<Units> granted_need = std::span<Units>(granted).first(columns);
    const std::span<Units> granted_held = std::span<Units>(granted).subspan(columns);
    for (const Grant& grant : grants) {
        // Granted units leave the work vector, saturating rather than overflowing, and grant_units
        // applies them to the copied need and held.
        work[grant.column] = saturating::sub(work[grant.column], grant.quantity);
        safety_passes::grant_units(granted_need[grant.column], granted_held[grant.column], grant.quantity);
    }
    // The replacing row lives in this thread's scratch, so this thread's next test overwrites it.
    const safety_passes::DenseRowsWithReplacedRow rows(kept_rows(), row, granted_need, granted_held);
    return run_in_order(rows, work);
}

std::vector<std::size_t> DenseLedger::short_columns(const std::vector<std::uint8_t>& finished,
                                                    const std::optional<Grant>& grant) const {
    const std::size_t columns = types_.size();
    // A finished list of another size gives no answer.
    if (finished.size() != slot_agent_.size()) return {};
    const auto need_of = [&](std::size_t row, std::size_t column) {
        Units need = need_[cell(row, column)];
        Units held = held_[cell(row, column)];
        if (grant && grant->row == row && grant->column == column)
            safety_passes::grant_units(need, held, grant->quantity);
        return std::pair{need, held};
    };
    // work starts from the free units, less the grant, plus what every finished row holds.
    std::vector<Units> work = free_;
    if (grant) work[grant->column] = saturating::sub(work[grant->column], grant->quantity);
    for (std::size_t row = 0; row < slot_agent_.size(); ++row) {
        if (!finished[row]) continue;
        for (std::size_t column = 0; column < columns; ++column) {
            work[column] = saturating::add(work[column], need_of(row, column).second);
        }
    }
    // Finished rows keep kFinishedRow; each other row gets its first column whose need exceeds
    // work. Example: work {1, 4} and need {2, 5} give column 0.
    std::vector<std::size_t> short_of(slot_agent_.size(), kFinishedRow);
    for (std::size_t row = 0; row < slot_agent_.size(); ++row) {
        if (finished[row]) continue;
        for (std::size_t column = 0; column < columns && short_of[row] == kFinishedRow; ++column) {
            if (need_of(row, column).first > work[column]) short_of[row] = column;
        }
        // An unfinished row that fits every column contradicts the verdict, so no answer is given.
        if (short_of[row] == kFinishedRow) return {};
    }
    return short_of;
}

template <typename Rows>
DenseLedger::Verdict DenseLedger::run_in_order(const Rows& rows, std::vector<Units>& work) const {
    // work is moved into the passes and back, so the scratch buffer keeps its storage.
    auto outcome = safety_passes::run_passes(RowsInOrder<Rows>(rows, order_), std::move(work));
    work = std::move(outcome.work);
    Verdict verdict;
    verdict.is_safe = outcome.all_finished();
    if (verdict.is_safe) {
        // Agent ids and indices are both 64-bit unsigned here: the sequence is turned into ids in place.
        std::vector<std::size_t> sequence = std::move(outcome.sequence);
        // Positions in visiting order become agent ids through agent_at.
        for (std::size_t& agent : sequence) agent = agent_at(agent);
        verdict.safe_sequence = std::move(sequence);
        return verdict;
    }
    verdict.finished.assign(order_.size(), 0);
    // finished is indexed by row, not by position: position p marks row order_[p].
    for (const std::size_t position : outcome.sequence) verdict.finished[order_[position]] = 1;
    return verdict;
}

std::string DenseLedger::reason(const Verdict& verdict) const {
    if (verdict.is_safe) return safety_passes::verdict_reason(std::span<const AgentId>(slot_agent_), true, {});
    std::vector<AgentId> agents(order_.size());
    std::vector<std::uint8_t> by_position(order_.size());
    // Both lists are laid out by visiting position, each row's finished flag mapped back through
    // order_.
    for (std::size_t position = 0; position < order_.size(); ++position) {
        agents[position] = agent_at(position);
        by_position[position] = verdict.finished[order_[position]];
    }
    return safety_passes::verdict_reason(agents, false, by_position);
}

void DenseLedger::verify(const SafetyCheckInput& input) const {
    if (stale_) return;
    // A ledger built from the same input is the reference; a stale ledger is not compared.
    DenseLedger fresh;
    fresh.rebuild(input);
    const auto matches = [&] {
        if (fresh.slot_agent_.size() != slot_agent_.size() || fresh.types_ != types_ || fresh.free_ != free_ ||
            exact() > fresh.exact() || ascending_ > fresh.ascending_ || order_.size() != slot_agent_.size() ||
            row_of_.size() != slot_agent_.size()) {
            return false;
        }
        const std::size_t columns = types_.size();
        for (std::size_t position = 0; position < order_.size(); ++position) {
            const std::size_t row = order_[position];
            // A rebuild places the rows in visiting order.
            if (fresh.slot_agent_[position] != slot_agent_[row] || row_of(slot_agent_[row]) != row ||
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
    };
    self_check::expect(matches(), "the kept ledger differs from the registries");
}

}  // namespace pallacorde
