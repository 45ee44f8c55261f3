#include "dense_ledger.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "safety_passes.hpp"
#include "saturating.hpp"
#include "units.hpp"

namespace pallacorde {

namespace {

// Units of at most this magnitude, times the number of agents plus a margin, stay clear of the int64 limits
// wherever the test adds them up.
constexpr Units kExactBound = Units{1} << 61;

Units magnitude(Units units) noexcept {
    return units == std::numeric_limits<Units>::min() ? std::numeric_limits<Units>::max() : std::max(units, -units);
}

}  // namespace

void DenseLedger::rebuild(const SafetyCheckInput& input) {
    agents_.clear();
    types_.clear();
    row_of_.clear();
    column_of_.clear();
    for (const auto& [agent, units] : input.max_need) {
        if (row_of_.emplace(agent, agents_.size()).second) agents_.push_back(agent);
    }
    for (const auto& [agent, units] : input.allocation) {
        if (row_of_.emplace(agent, agents_.size()).second) agents_.push_back(agent);
    }
    for (const auto& [resource_type, units] : input.total) {
        if (column_of_.emplace(resource_type, types_.size()).second) types_.push_back(resource_type);
    }
    magnitude_limit_ = kExactBound / static_cast<Units>(agents_.size() + 4);
    exact_ = true;
    free_.assign(types_.size(), 0);
    for (std::size_t column = 0; column < types_.size(); ++column) {
        free_[column] = units_or_zero(input.available, types_[column]);
        note_magnitude(free_[column]);
        note_magnitude(units_or_zero(input.total, types_[column]));
    }
    need_.assign(agents_.size() * types_.size(), 0);
    held_.assign(agents_.size() * types_.size(), 0);
    static const ResourceUnits none;
    for (std::size_t row = 0; row < agents_.size(); ++row) {
        const auto max_need = input.max_need.find(agents_[row]);
        const auto held = input.allocation.find(agents_[row]);
        set_row(agents_[row], max_need == input.max_need.end() ? none : max_need->second,
                held == input.allocation.end() ? none : held->second);
    }
    stale_ = false;
    forget_verdicts();
}

void DenseLedger::mark_stale() noexcept {
    stale_ = true;
    forget_verdicts();
}

void DenseLedger::forget_verdicts() noexcept {
    known_safe_ = false;
    ++epoch_;
}

void DenseLedger::note_magnitude(Units units) noexcept {
    if (magnitude(units) > magnitude_limit_) exact_ = false;
}

void DenseLedger::set_free_at(std::size_t column, Units free) noexcept {
    free_[column] = free;
    note_magnitude(free);
}

void DenseLedger::set_cell_at(std::size_t row, std::size_t column, Units max_need, Units held) noexcept {
    // As the checker fills its table: the maximum, then the holding taken from it.
    need_[cell(row, column)] = saturating::sub(max_need, held);
    held_[cell(row, column)] = held;
    note_magnitude(max_need);
    note_magnitude(held);
}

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

void DenseLedger::set_holding(AgentId agent, ResourceTypeId resource_type, Units free, Units max_need, Units held) {
    if (stale_) return;
    const auto column = column_of(resource_type);
    if (!column) return;
    set_free_at(*column, free);
    const auto row = row_of(agent);
    if (row) set_cell_at(*row, *column, max_need, held);
}

void DenseLedger::set_row(AgentId agent, const ResourceUnits& max_need, const ResourceUnits& held) {
    const auto row = row_of(agent);
    if (!row) return;
    for (std::size_t column = 0; column < types_.size(); ++column) {
        set_cell_at(*row, column, units_or_zero(max_need, types_[column]), units_or_zero(held, types_[column]));
    }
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
    return safety_passes::DenseRows(agents_.size(), types_.size(), need_, held_);
}

bool DenseLedger::fits_free(std::size_t row) const noexcept {
    std::size_t first_type = 0;
    return kept_rows().can_finish(row, free_, first_type);
}

DenseLedger::Verdict DenseLedger::check(const std::optional<Grant>& grant) const {
    std::vector<Units> work = free_;
    if (!grant) return verdict_of(safety_passes::run_passes(kept_rows(), std::move(work)));
    // Only the requester's row changes: a copy of it with the grant applied stands in for the kept one.
    const std::size_t columns = types_.size();
    const auto row_start = static_cast<std::ptrdiff_t>(cell(grant->row, 0));
    std::vector<Units> granted(2 * columns);
    std::copy_n(need_.begin() + row_start, columns, granted.begin());
    std::copy_n(held_.begin() + row_start, columns, granted.begin() + static_cast<std::ptrdiff_t>(columns));
    const std::span<Units> granted_need = std::span<Units>(granted).first(columns);
    const std::span<Units> granted_held = std::span<Units>(granted).subspan(columns);
    work[grant->column] = saturating::sub(work[grant->column], grant->quantity);
    safety_passes::grant_units(granted_need[grant->column], granted_held[grant->column], grant->quantity);
    const safety_passes::DenseRowsWithReplacedRow rows(kept_rows(), grant->row, granted_need, granted_held);
    return verdict_of(safety_passes::run_passes(rows, std::move(work)));
}

std::vector<std::size_t> DenseLedger::short_columns(const std::vector<std::uint8_t>& finished,
                                                    const std::optional<Grant>& grant) const {
    const std::size_t columns = types_.size();
    if (finished.size() != agents_.size()) return {};
    const auto need_of = [&](std::size_t row, std::size_t column) {
        Units need = need_[cell(row, column)];
        Units held = held_[cell(row, column)];
        if (grant && grant->row == row && grant->column == column)
            safety_passes::grant_units(need, held, grant->quantity);
        return std::pair{need, held};
    };
    std::vector<Units> work = free_;
    if (grant) work[grant->column] = saturating::sub(work[grant->column], grant->quantity);
    for (std::size_t row = 0; row < agents_.size(); ++row) {
        if (!finished[row]) continue;
        for (std::size_t column = 0; column < columns; ++column) {
            work[column] = saturating::add(work[column], need_of(row, column).second);
        }
    }
    std::vector<std::size_t> short_of(agents_.size(), kFinishedRow);
    for (std::size_t row = 0; row < agents_.size(); ++row) {
        if (finished[row]) continue;
        for (std::size_t column = 0; column < columns && short_of[row] == kFinishedRow; ++column) {
            if (need_of(row, column).first > work[column]) short_of[row] = column;
        }
        if (short_of[row] == kFinishedRow) return {};
    }
    return short_of;
}

DenseLedger::Verdict DenseLedger::verdict_of(const safety_passes::PassesOutcome& outcome) const {
    Verdict verdict;
    verdict.is_safe = outcome.all_finished();
    verdict.finished = outcome.finished();
    if (verdict.is_safe) verdict.safe_sequence = outcome.sequence_of(agents_);
    return verdict;
}

std::string DenseLedger::reason(const Verdict& verdict) const {
    return safety_passes::verdict_reason(agents_, verdict.is_safe, verdict.finished);
}

bool DenseLedger::matches(const SafetyCheckInput& input) const {
    if (stale_) return true;
    DenseLedger fresh;
    fresh.rebuild(input);
    return fresh.agents_ == agents_ && fresh.types_ == types_ && fresh.need_ == need_ && fresh.held_ == held_ &&
           fresh.free_ == free_ && (exact_ <= fresh.exact_);
}

}  // namespace pallacorde
