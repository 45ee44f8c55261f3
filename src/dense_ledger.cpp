#include "dense_ledger.hpp"

#include <algorithm>
#include <limits>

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

bool DenseLedger::fits_free(std::size_t row) const noexcept {
    const Units* need = need_.data() + cell(row, 0);
    for (std::size_t column = 0; column < types_.size(); ++column) {
        if (need[column] > free_[column]) return false;
    }
    return true;
}

DenseLedger::Verdict DenseLedger::check(const std::optional<Grant>& grant) const {
    const std::size_t columns = types_.size();
    std::vector<Units> work = free_;
    // The requester's row with the grant applied, used in place of its kept row.
    std::vector<Units> granted_need;
    std::vector<Units> granted_held;
    if (grant) {
        granted_need.assign(need_.begin() + static_cast<std::ptrdiff_t>(cell(grant->row, 0)),
                            need_.begin() + static_cast<std::ptrdiff_t>(cell(grant->row, 0) + columns));
        granted_held.assign(held_.begin() + static_cast<std::ptrdiff_t>(cell(grant->row, 0)),
                            held_.begin() + static_cast<std::ptrdiff_t>(cell(grant->row, 0) + columns));
        work[grant->column] = saturating::sub(work[grant->column], grant->quantity);
        granted_held[grant->column] = saturating::add(granted_held[grant->column], grant->quantity);
        granted_need[grant->column] = saturating::sub(granted_need[grant->column], grant->quantity);
    }
    const auto need_of = [&](std::size_t row) {
        return grant && row == grant->row ? granted_need.data() : need_.data() + cell(row, 0);
    };
    const auto held_of = [&](std::size_t row) {
        return grant && row == grant->row ? granted_held.data() : held_.data() + cell(row, 0);
    };

    Verdict verdict;
    const std::size_t agent_count = agents_.size();
    verdict.finished.assign(agent_count, 0);
    verdict.safe_sequence.reserve(agent_count);
    std::vector<std::size_t> waiting(agent_count);
    for (std::size_t row = 0; row < agent_count; ++row) waiting[row] = row;
    // The checker's passes: each visits the agents not finished yet in list order; an agent that can finish
    // gives its holdings back at once.
    for (std::size_t pass = 0; pass < agent_count && !waiting.empty(); ++pass) {
        std::size_t still_waiting = 0;
        for (const std::size_t row : waiting) {
            const Units* need = need_of(row);
            bool can_finish = true;
            for (std::size_t column = 0; column < columns && can_finish; ++column) {
                can_finish = need[column] <= work[column];
            }
            if (!can_finish) {
                waiting[still_waiting++] = row;
                continue;
            }
            const Units* held = held_of(row);
            for (std::size_t column = 0; column < columns; ++column) {
                work[column] = saturating::add(work[column], held[column]);
            }
            verdict.finished[row] = 1;
            verdict.safe_sequence.push_back(agents_[row]);
        }
        if (still_waiting == waiting.size()) break;
        waiting.resize(still_waiting);
    }
    verdict.is_safe = verdict.safe_sequence.size() == agent_count;
    if (!verdict.is_safe) verdict.safe_sequence.clear();
    return verdict;
}

std::string DenseLedger::reason(const Verdict& verdict) const {
    if (agents_.empty()) return "No agents in the system";
    if (verdict.is_safe) return "Safe state found";
    std::string text = "Unsafe state: agents [";
    bool first = true;
    for (std::size_t row = 0; row < agents_.size(); ++row) {
        if (verdict.finished[row]) continue;
        if (!first) text += ", ";
        text += std::to_string(agents_[row]);
        first = false;
    }
    text += "] cannot complete with available resources";
    return text;
}

bool DenseLedger::matches(const SafetyCheckInput& input) const {
    if (stale_) return true;
    DenseLedger fresh;
    fresh.rebuild(input);
    return fresh.agents_ == agents_ && fresh.types_ == types_ && fresh.need_ == need_ && fresh.held_ == held_ &&
           fresh.free_ == free_ && (exact_ <= fresh.exact_);
}

}  // namespace pallacorde
