#pragma once
// The Banker's passes on an indexed state: agents 0..n-1 in visiting order, resource types 0..m-1, a work vector
// indexed by type, and each agent's need and holding per type in dense rows (every type) or sparse rows (only the
// cells given; the others count as need 0 and holding 0).
//
// The passes visit the waiting agents in index order; an agent finishes when its need fits in the work on every
// type, and then adds its holdings to the work at once. While no holding is negative the work only grows, so
// once a pass finishes few agents the rest are found through each type's sorted needs and a count of types each
// agent is still short of: the next agent to finish is always the first ready one after the agent that finished
// last, and a new pass starts when there is none. Both ways give the same finishing order.

#include <algorithm>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pallacorde/types.hpp"
#include "saturating.hpp"

namespace pallacorde::safety_passes {

namespace detail {
// A visit of one cell, to state what for_each_cell accepts.
struct CellVisit {
    void operator()(std::size_t /*type*/, Units /*need*/, Units /*held*/) const noexcept {}
};
}  // namespace detail

// What the passes need of a rows type: its numbers of agents and types; a visit of every cell of an agent's row
// (type, need, held), in any order of types; whether any holding is negative; and whether every row lists every
// type, which decides how it answers can_finish (below).
template <typename R>
concept RowsShape = requires(const R& rows, std::size_t agent, detail::CellVisit visit) {
    { rows.agent_count() } -> std::convertible_to<std::size_t>;
    { rows.type_count() } -> std::convertible_to<std::size_t>;
    rows.for_each_cell(agent, visit);
    { rows.any_negative_holding() } -> std::convertible_to<bool>;
    { R::lists_every_type } -> std::convertible_to<bool>;
};

// can_finish(agent, work, hint): whether the agent's need fits in `work` on every type; `hint` is the rows' own
// note of what blocked the agent last time, 0 at the start.
template <typename R>
concept RowsOfEveryType = RowsShape<R> && bool(R::lists_every_type) &&
                          requires(const R& rows, std::size_t agent, std::span<const Units> work, std::size_t& hint) {
    { rows.can_finish(agent, work, hint) } -> std::same_as<bool>;
};

// A type without a cell has need 0 and so blocks an agent only while its work is negative: rows that leave types
// out are also told how many types have work below 0.
template <typename R>
concept RowsOfSomeTypes = RowsShape<R> && !bool(R::lists_every_type) &&
                          requires(const R& rows, std::size_t agent, std::span<const Units> work,
                                   std::size_t negative_types, std::size_t& hint) {
    { rows.can_finish(agent, work, negative_types, hint) } -> std::same_as<bool>;
};

// What a rows type must offer to run the passes on it.
template <typename R>
concept AgentRows = RowsOfEveryType<R> || RowsOfSomeTypes<R>;

// Needs and holdings of every agent on every type, agent_count rows of type_count cells each. Views memory it
// does not own.
class DenseRows {
public:
    DenseRows(std::size_t agent_count, std::size_t type_count, std::span<const Units> need,
              std::span<const Units> held) noexcept
        : agent_count_(agent_count), type_count_(type_count), need_(need), held_(held) {}

    std::size_t agent_count() const noexcept { return agent_count_; }
    std::size_t type_count() const noexcept { return type_count_; }

    // Calls visit(type, need, held) for every type of the agent.
    template <typename Visit>
    void for_each_cell(std::size_t agent, Visit&& visit) const {
        const std::size_t row = agent * type_count_;
        for (std::size_t r = 0; r < type_count_; ++r) visit(r, need_[row + r], held_[row + r]);
    }

    // Whether the agent's need fits in `work` on every type. `hint` is the type that blocked the agent last time:
    // while the work grows, a visit that fails again costs one comparison.
    bool can_finish(std::size_t agent, std::span<const Units> work, std::size_t& hint) const noexcept {
        if (type_count_ == 0) return true;
        const Units* need = need_.data() + agent * type_count_;
        if (need[hint] > work[hint]) return false;
        for (std::size_t r = 0; r < type_count_; ++r) {
            if (need[r] > work[r]) {
                hint = r;
                return false;
            }
        }
        return true;
    }

    bool any_negative_holding() const noexcept {
        return std::any_of(held_.begin(), held_.end(), [](Units held) { return held < 0; });
    }
    // Every type has a cell in every row, so a type short of work is always seen through the cells.
    static constexpr bool lists_every_type = true;

private:
    std::size_t agent_count_;
    std::size_t type_count_;
    std::span<const Units> need_;
    std::span<const Units> held_;
};
static_assert(AgentRows<DenseRows>);

// Dense rows in which one agent's row is read from elsewhere, such as a copy with a hypothetical grant applied, so
// that the grant is judged without copying the table. Views memory it does not own.
class DenseRowsWithReplacedRow {
public:
    DenseRowsWithReplacedRow(DenseRows rows, std::size_t agent, std::span<const Units> need,
                             std::span<const Units> held) noexcept
        : rows_(rows), agent_(agent), row_(1, rows.type_count(), need, held) {}

    std::size_t agent_count() const noexcept { return rows_.agent_count(); }
    std::size_t type_count() const noexcept { return rows_.type_count(); }

    template <typename Visit>
    void for_each_cell(std::size_t agent, Visit&& visit) const {
        if (agent == agent_) return row_.for_each_cell(0, visit);
        rows_.for_each_cell(agent, visit);
    }

    bool can_finish(std::size_t agent, std::span<const Units> work, std::size_t& hint) const noexcept {
        if (agent == agent_) return row_.can_finish(0, work, hint);
        return rows_.can_finish(agent, work, hint);
    }

    // The replaced row's kept cells count too: a negative holding there at worst keeps the plain passes running,
    // which find the same order.
    bool any_negative_holding() const noexcept { return row_.any_negative_holding() || rows_.any_negative_holding(); }
    static constexpr bool lists_every_type = true;

private:
    DenseRows rows_;
    std::size_t agent_;
    DenseRows row_;
};
static_assert(AgentRows<DenseRowsWithReplacedRow>);

// A grant of `quantity` units to an agent: they join its holding and leave its remaining need.
inline void grant_units(Units& need, Units& held, Units quantity) noexcept {
    held = saturating::add(held, quantity);
    need = saturating::sub(need, quantity);
}

// One cell of a sparse row.
struct SparseCell {
    std::size_t type;
    Units need;
    Units held;
};

// Rows that list only some types per agent, each at most once; owns its cells.
class SparseRows {
public:
    // `row_starts` has one entry per agent plus one: agent a's cells are cells[row_starts[a], row_starts[a + 1]).
    SparseRows(std::vector<std::size_t> row_starts, std::vector<SparseCell> cells, std::size_t type_count) noexcept
        : row_starts_(std::move(row_starts)), cells_(std::move(cells)), type_count_(type_count) {}

    std::size_t agent_count() const noexcept { return row_starts_.size() - 1; }
    std::size_t type_count() const noexcept { return type_count_; }

    template <typename Visit>
    void for_each_cell(std::size_t agent, Visit&& visit) const {
        for (const SparseCell& cell : row(agent)) visit(cell.type, cell.need, cell.held);
    }

    // A type without a cell has need 0, so it blocks the agent only while its work is negative: the agent can
    // finish when its cells fit and they cover all `negative_types` types whose work is below 0. `hint` is the
    // cell that blocked the agent last time.
    bool can_finish(std::size_t agent, std::span<const Units> work, std::size_t negative_types,
                    std::size_t& hint) const noexcept {
        const std::span<const SparseCell> cells = row(agent);
        if (hint < cells.size() && cells[hint].need > work[cells[hint].type]) return false;
        std::size_t negative_covered = 0;
        for (std::size_t c = 0; c < cells.size(); ++c) {
            const Units available = work[cells[c].type];
            if (cells[c].need > available) {
                hint = c;
                return false;
            }
            if (available < 0) ++negative_covered;
        }
        return negative_covered == negative_types;
    }

    bool any_negative_holding() const noexcept {
        return std::any_of(cells_.begin(), cells_.end(), [](const SparseCell& cell) { return cell.held < 0; });
    }
    static constexpr bool lists_every_type = false;

private:
    std::span<const SparseCell> row(std::size_t agent) const noexcept {
        const std::size_t start = row_starts_[agent];
        return std::span<const SparseCell>(cells_).subspan(start, row_starts_[agent + 1] - start);
    }

    std::vector<std::size_t> row_starts_;
    std::vector<SparseCell> cells_;
    std::size_t type_count_;
};
static_assert(AgentRows<SparseRows>);

// When the plain passes hand over to the sorted needs: after a pass other than the first that finished fewer
// than one in `few_finished_ratio` of the agents still waiting, when at least `min_waiting` wait.
struct SortedSwitch {
    std::size_t few_finished_ratio = 8;
    std::size_t min_waiting = 16;
};

struct PassesOutcome {
    std::vector<std::size_t> sequence;  // agent indices in finishing order
    std::size_t agent_count = 0;
    // The work vector the passes were given, as they left it: its storage can serve the caller's next run.
    std::vector<Units> work;

    bool all_finished() const noexcept { return sequence.size() == agent_count; }
    // The finishing order as ids; `ids` holds the id of each agent index.
    std::vector<AgentId> sequence_of(std::span<const AgentId> ids) const {
        std::vector<AgentId> ordered(sequence.size());
        std::transform(sequence.begin(), sequence.end(), ordered.begin(), [ids](std::size_t a) { return ids[a]; });
        return ordered;
    }
    // Per agent index, 1 when it finished, else 0.
    std::vector<std::uint8_t> finished() const {
        if (all_finished()) return std::vector<std::uint8_t>(agent_count, 1);
        std::vector<std::uint8_t> flags(agent_count, 0);
        for (const std::size_t a : sequence) flags[a] = 1;
        return flags;
    }
};

// The reason of a safe verdict on an input that lists agents.
inline constexpr std::string_view kSafeReason = "Safe state found";

// The reason text of a verdict on `agents`, listed in visiting order. `finished` holds the flags of
// PassesOutcome::finished and is read only when the verdict is unsafe.
inline std::string verdict_reason(std::span<const AgentId> agents, bool is_safe,
                                  std::span<const std::uint8_t> finished) {
    if (agents.empty()) return "No agents in the system";
    if (is_safe) return std::string(kSafeReason);
    std::string reason = "Unsafe state: agents [";
    const char* separator = "";
    for (std::size_t a = 0; a < agents.size(); ++a) {
        if (finished[a]) continue;
        reason += separator;
        reason += std::to_string(agents[a]);
        separator = ", ";
    }
    reason += "] cannot complete with available resources";
    return reason;
}

namespace detail {

// Set of agent indices with a fast "first member at or after".
class ReadySet {
public:
    static constexpr std::size_t kNone = std::numeric_limits<std::size_t>::max();

    explicit ReadySet(std::size_t size) : words_((size + 63) / 64, 0), summary_((words_.size() + 63) / 64, 0) {}

    void insert(std::size_t index) noexcept {
        words_[index / 64] |= bit(index % 64);
        summary_[index / 4096] |= bit(index / 64 % 64);
    }

    void erase(std::size_t index) noexcept {
        std::uint64_t& word = words_[index / 64];
        word &= ~bit(index % 64);
        if (word == 0) summary_[index / 4096] &= ~bit(index / 64 % 64);
    }

    std::size_t first_from(std::size_t from) const noexcept {
        std::size_t word = from / 64;
        if (word >= words_.size()) return kNone;
        if (const std::uint64_t bits = words_[word] & (~std::uint64_t{0} << (from % 64))) {
            return word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
        }
        ++word;
        std::size_t group = word / 64;
        if (group >= summary_.size()) return kNone;
        std::uint64_t groups = summary_[group] & (~std::uint64_t{0} << (word % 64));
        while (groups == 0) {
            if (++group >= summary_.size()) return kNone;
            groups = summary_[group];
        }
        word = group * 64 + static_cast<std::size_t>(std::countr_zero(groups));
        return word * 64 + static_cast<std::size_t>(std::countr_zero(words_[word]));
    }

private:
    static constexpr std::uint64_t bit(std::size_t position) noexcept { return std::uint64_t{1} << position; }

    std::vector<std::uint64_t> words_;
    std::vector<std::uint64_t> summary_;
};

template <AgentRows Rows>
class Passes {
public:
    Passes(const Rows& rows, std::vector<Units> work, SortedSwitch sorted_switch)
        : rows_(rows), work_(std::move(work)), sorted_switch_(sorted_switch) {
        if constexpr (!Rows::lists_every_type) {
            negative_types_ = static_cast<std::size_t>(
                std::count_if(work_.begin(), work_.end(), [](Units units) { return units < 0; }));
        }
        outcome_.agent_count = rows_.agent_count();
        outcome_.sequence.reserve(rows_.agent_count());
    }

    PassesOutcome run() && {
        const std::size_t agent_count = rows_.agent_count();
        // Per agent the hint of can_finish, then the agents not finished yet in index order, which each pass
        // visits; one allocation for both.
        std::vector<std::size_t> scratch(2 * agent_count, 0);
        const std::span<std::size_t> hints = std::span<std::size_t>(scratch).first(agent_count);
        std::span<std::size_t> waiting = std::span<std::size_t>(scratch).subspan(agent_count);
        std::iota(waiting.begin(), waiting.end(), std::size_t{0});
        for (std::size_t pass = 0; pass < agent_count && !waiting.empty(); ++pass) {
            std::size_t still_waiting = 0;
            for (const std::size_t a : waiting) {
                if (can_finish(a, hints[a])) {
                    finish(a, [](std::size_t) {});
                } else {
                    waiting[still_waiting++] = a;
                }
            }
            const std::size_t finished_now = waiting.size() - still_waiting;
            if (finished_now == 0) break;
            waiting = waiting.first(still_waiting);
            if (pass > 0 && worth_sorting(finished_now, still_waiting)) {
                finish_by_sorted_needs(waiting);
                break;
            }
        }
        outcome_.work = std::move(work_);
        return std::move(outcome_);
    }

private:
    struct ShortCell {
        Units need;
        std::size_t agent;
    };

    bool can_finish(std::size_t agent, std::size_t& hint) const noexcept {
        if constexpr (Rows::lists_every_type) {
            return rows_.can_finish(agent, work_, hint);
        } else {
            return rows_.can_finish(agent, work_, negative_types_, hint);
        }
    }

    // Sorting needs work that only grows, so no negative holding. A type without a cell is short for every agent
    // while its work is negative; only rows that list every type show that through their cells.
    bool worth_sorting(std::size_t finished_now, std::size_t still_waiting) {
        if (!Rows::lists_every_type && negative_types_ > 0) return false;
        if (still_waiting < sorted_switch_.min_waiting ||
            finished_now * sorted_switch_.few_finished_ratio >= still_waiting) {
            return false;
        }
        if (!work_only_grows_) work_only_grows_ = !rows_.any_negative_holding();
        return *work_only_grows_;
    }

    // Adds the agent's holdings to the work and calls on_growth(type) for each type whose work grew.
    template <typename OnGrowth>
    void finish(std::size_t agent, OnGrowth&& on_growth) {
        rows_.for_each_cell(agent, [&](std::size_t type, Units, Units held) {
            if (add_work(type, held)) on_growth(type);
        });
        outcome_.sequence.push_back(agent);
    }

    // Returns whether the work of `type` grew.
    bool add_work(std::size_t type, Units held) {
        const Units before = work_[type];
        const Units after = saturating::add(before, held);
        work_[type] = after;
        if constexpr (!Rows::lists_every_type) {
            if (before < 0 && after >= 0) --negative_types_;
            if (before >= 0 && after < 0) ++negative_types_;
        }
        return after > before;
    }

    // Needs above the work, grouped by type and sorted by need, with each agent's count of such types.
    struct ShortNeeds {
        std::vector<std::size_t> type_starts;  // type r's cells are cells[type_starts[r], type_starts[r + 1])
        std::vector<ShortCell> cells;
        std::vector<std::size_t> next;         // per type, its first cell still above the work
        std::vector<std::size_t> short_types;  // per agent
    };

    ShortNeeds collect_short_needs(std::span<const std::size_t> waiting) const {
        const std::size_t type_count = rows_.type_count();
        ShortNeeds needs;
        needs.type_starts.assign(type_count + 1, 0);
        needs.short_types.assign(rows_.agent_count(), 0);
        for (const std::size_t a : waiting) {
            rows_.for_each_cell(a, [&](std::size_t type, Units need, Units) {
                if (need > work_[type]) ++needs.type_starts[type + 1];
            });
        }
        for (std::size_t r = 0; r < type_count; ++r) needs.type_starts[r + 1] += needs.type_starts[r];
        needs.cells.resize(needs.type_starts[type_count]);
        needs.next.assign(needs.type_starts.begin(), needs.type_starts.end() - 1);
        for (const std::size_t a : waiting) {
            rows_.for_each_cell(a, [&](std::size_t type, Units need, Units) {
                if (need <= work_[type]) return;
                needs.cells[needs.next[type]++] = {need, a};
                ++needs.short_types[a];
            });
        }
        for (std::size_t r = 0; r < type_count; ++r) {
            std::sort(needs.cells.begin() + static_cast<std::ptrdiff_t>(needs.type_starts[r]),
                      needs.cells.begin() + static_cast<std::ptrdiff_t>(needs.type_starts[r + 1]),
                      [](const ShortCell& x, const ShortCell& y) { return x.need < y.need; });
        }
        std::copy(needs.type_starts.begin(), needs.type_starts.end() - 1, needs.next.begin());
        return needs;
    }

    // The remaining passes, valid while the work only grows: an agent that fits the work stays able to finish.
    void finish_by_sorted_needs(std::span<const std::size_t> waiting) {
        ShortNeeds needs = collect_short_needs(waiting);
        ReadySet ready(rows_.agent_count());
        for (const std::size_t a : waiting) {
            if (needs.short_types[a] == 0) ready.insert(a);
        }
        auto mark_fitting_needs = [&](std::size_t type) {
            std::size_t& next = needs.next[type];
            for (; next < needs.type_starts[type + 1] && needs.cells[next].need <= work_[type]; ++next) {
                if (--needs.short_types[needs.cells[next].agent] == 0) ready.insert(needs.cells[next].agent);
            }
        };
        std::size_t cursor = 0;
        bool finished_in_pass = false;
        for (;;) {
            const std::size_t next = ready.first_from(cursor);
            if (next == ReadySet::kNone) {
                if (!finished_in_pass) return;
                cursor = 0;
                finished_in_pass = false;
                continue;
            }
            ready.erase(next);
            finish(next, mark_fitting_needs);
            cursor = next + 1;
            finished_in_pass = true;
        }
    }

    const Rows& rows_;
    std::vector<Units> work_;
    // Types whose work is below 0; kept only for rows that do not list every type.
    std::size_t negative_types_ = 0;
    SortedSwitch sorted_switch_;
    std::optional<bool> work_only_grows_;
    PassesOutcome outcome_;
};

}  // namespace detail

// Runs the Banker's passes of `rows` from `work` (one entry per type).
template <AgentRows Rows>
PassesOutcome run_passes(const Rows& rows, std::vector<Units> work, SortedSwitch sorted_switch = {}) {
    return detail::Passes<Rows>(rows, std::move(work), sorted_switch).run();
}

}  // namespace pallacorde::safety_passes
