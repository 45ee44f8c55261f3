#include "pallacorde/safety_checker.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "safety_passes.hpp"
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

// Ids listed in runs: each run adds the ids it names that are not listed yet, in ascending order, after those listed
// before; each id with its position. Small ids (the usual case: the manager numbers agents from 1) are looked up in a
// flat table, which also lists a run in order without sorting it; others in a hash map.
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

    // One run: name(add) calls add(id) for every id of the run, in any order and repeats allowed.
    template <typename Name>
    void add_run(Name&& name) {
        if (!dense_.empty()) {
            name([this](std::uint64_t id) {
                std::size_t& slot = dense_[static_cast<std::size_t>(id)];
                if (slot == kAbsent) slot = kInRun;
            });
            for (std::size_t id = 0; id < dense_.size(); ++id) {
                if (dense_[id] != kInRun) continue;
                dense_[id] = ids_.size();
                ids_.push_back(id);
            }
            return;
        }
        std::vector<std::uint64_t> run;
        name([&run](std::uint64_t id) { run.push_back(id); });
        std::sort(run.begin(), run.end());
        for (const std::uint64_t id : run) {
            if (sparse_.emplace(id, ids_.size()).second) ids_.push_back(id);
        }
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
    static constexpr std::size_t kInRun = static_cast<std::size_t>(-2);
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

// Names every key of the map to `add`.
template <typename Map, typename Add>
void name_keys(const Map& map, Add& add) {
    for (const auto& entry : map) add(entry.first);
}

// The checks' resource list: the keys of `total` and `available` and the resources of `grants` (each grant lists its
// resource through the available entry it creates), in ascending id. The order has no effect on any verdict; a
// bottleneck score sums in it.
IdList listed_resources(const SafetyCheckInput& input, std::span<const Grant> grants = {}) {
    std::uint64_t max_id = max_key(input.available, max_key(input.total));
    for (const Grant& grant : grants) max_id = std::max(max_id, grant.resource);
    IdList resources(max_id, input.total.size() + grants.size());
    resources.add_run([&](auto&& add) {
        name_keys(input.total, add);
        name_keys(input.available, add);
        for (const Grant& grant : grants) add(grant.resource);
    });
    return resources;
}

// The checks' agent list: the keys of `max_need` in ascending id, then, in ascending id, the keys of `allocation` and
// the agents of `grants` (listed through the allocation entries they create) that are not keys of `max_need`.
IdList listed_agents(const SafetyCheckInput& input, std::span<const Grant> grants) {
    std::uint64_t max_id = max_key(input.allocation, max_key(input.max_need));
    for (const Grant& grant : grants) max_id = std::max(max_id, grant.agent);
    IdList agents(max_id, std::max(input.max_need.size(), input.allocation.size()) + grants.size());
    agents.add_run([&](auto&& add) { name_keys(input.max_need, add); });
    agents.add_run([&](auto&& add) {
        name_keys(input.allocation, add);
        for (const Grant& grant : grants) add(grant.agent);
    });
    return agents;
}

// The starting work: the available units of each listed resource, less what the grants take, in order.
std::vector<Units> initial_work(const SafetyCheckInput& input, const IdList& resources, std::span<const Grant> grants) {
    std::vector<Units> work(resources.size());
    for (std::size_t r = 0; r < resources.size(); ++r) work[r] = units_or_zero(input.available, resources[r]);
    for (const Grant& grant : grants) {
        Units& units = work[*resources.position_of(grant.resource)];
        units = saturating::sub(units, grant.quantity);
    }
    return work;
}

// What sets a cell's need and holding: its max_need entry, its allocation entry, then each grant to it.
enum class CellSource { Claim, Holding, Grant };

template <CellSource source>
void update_cell(Units& need, Units& held, Units units) noexcept {
    if constexpr (source == CellSource::Claim) {
        need = saturating::add(need, units);
    } else if constexpr (source == CellSource::Holding) {
        held = units;
        need = saturating::sub(need, units);
    } else {
        safety_passes::grant_units(need, held, units);
    }
}

void update_cell(Units& need, Units& held, CellSource source, Units units) noexcept {
    switch (source) {
        case CellSource::Claim:
            return update_cell<CellSource::Claim>(need, held, units);
        case CellSource::Holding:
            return update_cell<CellSource::Holding>(need, held, units);
        case CellSource::Grant:
            return update_cell<CellSource::Grant>(need, held, units);
    }
}

template <CellSource source>
using SourceTag = std::integral_constant<CellSource, source>;

// Asks the memory to fetch the first entry of `row` while the row before it is walked.
void prefetch_first_entry(AgentResourceUnits::const_iterator row, AgentResourceUnits::const_iterator end) {
    if (row != end && !row->second.empty()) __builtin_prefetch(&*row->second.begin());
}

// Calls update(agent position, resource position, SourceTag, units) for every entry of a listed resource in
// max_need, then for every one in allocation, then for every grant in order: each cell sees its updates in the
// order in which they combine.
template <typename Update>
void visit_cell_updates(const SafetyCheckInput& input, std::span<const Grant> grants, const IdList& agents,
                        const IdList& resources, Update&& update) {
    auto visit_map = [&](const AgentResourceUnits& map, auto source) {
        for (auto row = map.begin(); row != map.end(); ++row) {
            prefetch_first_entry(std::next(row), map.end());
            const std::size_t a = *agents.position_of(row->first);
            for (const auto& [resource, value] : row->second) {
                if (const auto r = resources.position_of(resource)) update(a, *r, source, value);
            }
        }
    };
    visit_map(input.max_need, SourceTag<CellSource::Claim>{});
    visit_map(input.allocation, SourceTag<CellSource::Holding>{});
    for (const Grant& grant : grants) {
        update(*agents.position_of(grant.agent), *resources.position_of(grant.resource), SourceTag<CellSource::Grant>{},
               grant.quantity);
    }
}

std::size_t cell_update_count(const SafetyCheckInput& input, std::span<const Grant> grants) {
    std::size_t count = grants.size();
    for (const auto& [agent, units] : input.max_need) count += units.size();
    for (const auto& [agent, units] : input.allocation) count += units.size();
    return count;
}

// Needs and holdings of every agent on every listed resource. The cells live in a buffer kept per thread, so
// that repeated checks reuse its pages instead of having fresh ones mapped in on every call; a buffer grown
// beyond kKeptCells is given back when the table goes.
class DenseTable {
public:
    DenseTable(const SafetyCheckInput& input, std::span<const Grant> grants, const IdList& agents,
               const IdList& resources)
        : agent_count_(agents.size()), type_count_(resources.size()), cells_(scratch()) {
        const std::size_t cell_count = agent_count_ * type_count_;
        cells_.assign(2 * cell_count, 0);
        need_ = std::span<Units>(cells_).first(cell_count);
        held_ = std::span<Units>(cells_).subspan(cell_count);
        visit_cell_updates(input, grants, agents, resources,
                           [this](std::size_t a, std::size_t r, auto source, Units units) {
                               const std::size_t cell = a * type_count_ + r;
                               update_cell<source.value>(need_[cell], held_[cell], units);
                           });
    }

    DenseTable(const DenseTable&) = delete;
    DenseTable& operator=(const DenseTable&) = delete;

    ~DenseTable() {
        if (cells_.capacity() > kKeptCells) std::vector<Units>().swap(cells_);
    }

    safety_passes::DenseRows rows() const noexcept {
        return safety_passes::DenseRows(agent_count_, type_count_, need_, held_);
    }

private:
    static constexpr std::size_t kKeptCells = std::size_t{1} << 20;

    static std::vector<Units>& scratch() {
        thread_local std::vector<Units> cells;
        return cells;
    }

    std::size_t agent_count_;
    std::size_t type_count_;
    std::vector<Units>& cells_;
    std::span<Units> need_;
    std::span<Units> held_;
};

// Only the cells that an entry or a grant names, row by row; memory follows the input, not agents x resources.
safety_passes::SparseRows sparse_rows(const SafetyCheckInput& input, std::span<const Grant> grants,
                                      const IdList& agents, const IdList& resources) {
    struct Update {
        std::size_t agent;
        std::size_t type;
        CellSource source;
        Units units;
    };
    std::vector<Update> updates;
    updates.reserve(cell_update_count(input, grants));
    visit_cell_updates(input, grants, agents, resources, [&](std::size_t a, std::size_t r, auto source, Units units) {
        updates.push_back({a, r, source.value, units});
    });
    // Stable: the updates of one cell keep the order in which they combine.
    std::stable_sort(updates.begin(), updates.end(), [](const Update& x, const Update& y) {
        return x.agent != y.agent ? x.agent < y.agent : x.type < y.type;
    });
    std::vector<std::size_t> row_starts(agents.size() + 1, 0);
    std::vector<safety_passes::SparseCell> cells;
    for (std::size_t u = 0; u < updates.size(); ++u) {
        const Update& update = updates[u];
        if (u == 0 || update.agent != updates[u - 1].agent || update.type != updates[u - 1].type) {
            cells.push_back({update.type, 0, 0});
            ++row_starts[update.agent + 1];
        }
        update_cell(cells.back().need, cells.back().held, update.source, update.units);
    }
    for (std::size_t a = 0; a < agents.size(); ++a) row_starts[a + 1] += row_starts[a];
    return safety_passes::SparseRows(std::move(row_starts), std::move(cells), resources.size());
}

// The dense table costs agents x resources cells; sparse rows cost a few times more per cell but hold only the
// cells that the input names.
bool prefers_sparse_rows(const SafetyCheckInput& input, std::span<const Grant> grants, const IdList& agents,
                         const IdList& resources) {
    constexpr std::size_t kDenseAlwaysUpTo = 4096;
    constexpr std::size_t kSparseFactor = 8;
    const std::size_t cells = agents.size() * resources.size();
    return cells > kDenseAlwaysUpTo && cells / kSparseFactor > cell_update_count(input, grants);
}

safety_passes::PassesOutcome run_passes(const SafetyCheckInput& input, std::span<const Grant> grants,
                                        const IdList& agents, const IdList& resources) {
    std::vector<Units> work = initial_work(input, resources, grants);
    if (prefers_sparse_rows(input, grants, agents, resources)) {
        return safety_passes::run_passes(sparse_rows(input, grants, agents, resources), std::move(work));
    }
    const DenseTable table(input, grants, agents, resources);
    return safety_passes::run_passes(table.rows(), std::move(work));
}

SafetyCheckResult evaluate(const SafetyCheckInput& input, std::span<const Grant> grants) {
    const IdList resources = listed_resources(input, grants);
    const IdList agents = listed_agents(input, grants);
    const safety_passes::PassesOutcome outcome = run_passes(input, grants, agents, resources);
    SafetyCheckResult result;
    result.is_safe = outcome.all_finished();
    if (result.is_safe) {
        result.safe_sequence = outcome.sequence_of(agents.ids());
        result.reason = safety_passes::verdict_reason(agents.ids(), true, {});
    } else {
        result.reason = safety_passes::verdict_reason(agents.ids(), false, outcome.finished());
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
    // The agents of max_need in ascending id, so that equal scores keep that order through the stable sort.
    IdList ranked(max_key(input.max_need), input.max_need.size());
    ranked.add_run([&](auto&& add) { name_keys(input.max_need, add); });
    static const ResourceUnits no_units;
    std::vector<std::pair<double, AgentId>> scored;
    scored.reserve(ranked.size());
    for (const AgentId agent : ranked.ids()) {
        const ResourceUnits& max_needs = input.max_need.at(agent);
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
