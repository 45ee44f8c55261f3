/*
 * Keeps the manager's resources and agents in two registries and mirrors their units into a
 * DenseLedger of rows and columns and into kept adaptive estimates, so that safety tests can run
 * without rebuilding an input each time. Every mutating member first increments changes_, then
 * changes the registries, then refreshes the matching ledger entries or marks the ledger stale,
 * and forgets kept verdicts, shortages or known safety that the change may have falsified.
 * Attempts look up the agent and type through a remembered pair, reject unavailable grants, and
 * then either prove the grant safe from known safety or run the full ledger or checker test.
 * ledger() rebuilds a stale ledger from the registries before anyone reads it, and the self-check
 * levels compare each shortcut with the SafetyChecker's full result.
 */
#include "manager/allocation_state.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "manager/dense_ledger.hpp"
#include "manager/estimated_needs.hpp"
#include "pallacorde/demand_estimator.hpp"
#include "pallacorde/exceptions.hpp"
#include "safety_passes.hpp"
#include "self_check.hpp"
#include "units.hpp"

namespace pallacorde {

namespace {

// Raises each maximum to the units held of that type.
void raise_to_holdings(ResourceUnits& max_need, const ResourceUnits& allocation) {
    // The map's operator[] inserts a missing type. For example, max_need {A:3} with allocation
    // {A:5, B:2} becomes {A:5, B:2}.
    for (const auto& [resource_type, held] : allocation) {
        const auto it = max_need.find(resource_type);
        if (it == max_need.end() || it->second < held) max_need[resource_type] = held;
    }
}

// Each declared maximum lowered to the estimate of its type; a type with only an estimate takes the estimate.
ResourceUnits smaller_of_declared_and_estimated(ResourceUnits declared, const ResourceUnits& estimated) {
    for (const auto& [resource_type, estimate] : estimated) {
        // try_emplace inserts the estimate only when no maximum was declared. Declared {A:4} with
        // estimated {A:2, B:3} gives {A:2, B:3}.
        const auto [entry, inserted] = declared.try_emplace(resource_type, estimate);
        if (!inserted) entry->second = std::min(entry->second, estimate);
    }
    return declared;
}

// The maximum needs the adaptive safety test uses for an agent in `mode`, taking over its estimates when it
// has any. Absent for an agent in Adaptive mode with neither estimates nor holdings: it gets no entry.
std::optional<ResourceUnits> max_need_in_mode(DemandMode mode, const Agent& agent, const ResourceUnits* estimated) {
    // Static mode ignores estimates and returns the declared maxima without raising them to the
    // holdings.
    if (mode == DemandMode::Static) return agent.max_needs();
    const auto& held = agent.current_allocation();
    ResourceUnits max_need;
    if (mode == DemandMode::Adaptive) {
        // An Adaptive agent with nothing estimated and nothing held gets no max_need entry in the
        // safety input at all.
        if (!estimated && held.empty()) return std::nullopt;
        if (estimated) max_need = *estimated;
    } else {
        // Hybrid, and any value outside the enumeration.
        max_need = agent.max_needs();
        if (estimated) max_need = smaller_of_declared_and_estimated(std::move(max_need), *estimated);
    }
    // A maximum never lies below what is already held. An estimate of 2 with 5 units held becomes
    // 5.
    raise_to_holdings(max_need, held);
    return max_need;
}

// The entries of the registry in ascending id.
template <typename Registry>
std::vector<const typename Registry::mapped_type*> by_id(const Registry& registry) {
    std::vector<const typename Registry::mapped_type*> entries;
    entries.reserve(registry.size());
    for (const auto& [id, entry] : registry) entries.push_back(&entry);
    // The unordered_map gives no order, so the entries are sorted by their own id() to give a
    // stable listing.
    std::sort(entries.begin(), entries.end(), [](const auto* a, const auto* b) { return a->id() < b->id(); });
    return entries;
}

}  // namespace

// The header describes this as the shared check that turns a negative quantity into an
// InvalidRequestException.
void require_non_negative(Units quantity) {
    if (quantity < 0) throw InvalidRequestException("Quantity must be non-negative: " + std::to_string(quantity));
}

// Both parts are held through unique_ptr so the header can forward-declare DenseLedger and
// EstimatedNeeds.
AllocationState::AllocationState()
    : ledger_(std::make_unique<DenseLedger>()), estimated_(std::make_unique<EstimatedNeeds>()) {}

// The destructor is defaulted here, where both pointees are complete types, as unique_ptr
// requires.
AllocationState::~AllocationState() = default;

// ---- Registries ------------------------------------------------------------------------------------

// The resource is moved into the registry; clang-tidy does not follow the move through try_emplace.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool AllocationState::add_resource(Resource resource) {
    // The counter is incremented even when the call ends up adding nothing. Any call therefore
    // invalidates a ProvenGrant and every claim check stamped with the old count.
    ++changes_;
    const ResourceTypeId id = resource.id();
    const bool added = resources_.try_emplace(id, std::move(resource)).second;
    // For an id that is already taken, this only rewrites its free units. For a new id the ledger
    // has no column yet, so the ledger is marked stale.
    sync_resource_entry(id);
    if (added) estimated_->forget_safety();  // agents may have estimates or claims of the type
    return added;
}

bool AllocationState::remove_resource(ResourceTypeId resource_type) {
    ++changes_;
    const auto it = resources_.find(resource_type);
    // An unknown type or one with units still allocated is refused, after the counter has already
    // moved.
    if (it == resources_.end() || it->second.allocated() > 0) return false;
    // The remembered pair may point into the node about to be erased, so it is dropped first.
    remembered_.reset();
    resources_.erase(it);
    // The column still exists after the erase, so the sync marks the ledger stale for a rebuild.
    sync_resource_entry(resource_type);
    ledger_->forget_shortages();
    return true;
}

bool AllocationState::set_capacity(ResourceTypeId resource_type, Units new_capacity) {
    ++changes_;
    const auto it = resources_.find(resource_type);
    // Resource::set_total_capacity decides whether the new capacity is accepted. A refusal leaves
    // the ledger and all kept verdicts untouched.
    if (it == resources_.end() || !it->second.set_total_capacity(new_capacity)) return false;
    sync_resource_entry(resource_type);
    // A new capacity changes what is free, so earlier verdicts and shortages may no longer hold.
    ledger_->forget_verdicts();
    ledger_->forget_shortages();
    estimated_->forget_safety();
    return true;
}

AgentId AllocationState::add_agent(const Agent& agent) {
    ++changes_;
    // Post-increment hands out 1 first, and the counter is never decremented, so ids are never
    // reused.
    const AgentId id = next_agent_id_++;
    // Only the name, priority, declared maxima, model identifier and task description are copied.
    // The new agent starts with no allocation.
    Agent fresh(id, agent.name(), agent.priority());
    for (const auto& [resource_type, max_qty] : agent.max_needs()) fresh.declare_max_need(resource_type, max_qty);
    if (!agent.model_identifier().empty()) fresh.set_model_identifier(agent.model_identifier());
    if (!agent.task_description().empty()) fresh.set_task_description(agent.task_description());
    agents_.emplace(id, std::move(fresh));
    // The new id has no row yet, so the sync appends one.
    sync_agent_entry(id);
    estimated_->note_registered(id);
    return id;
}

std::optional<std::string> AllocationState::remove_agent(AgentId agent_id) {
    ++changes_;
    const auto it = agents_.find(agent_id);
    if (it == agents_.end()) return std::nullopt;
    // Each held type goes back through return_to_resource, which skips types no longer registered
    // but still syncs their ledger entry.
    for (const auto& [resource_type, units] : it->second.current_allocation()) return_to_resource(resource_type, units);
    std::string name = it->second.name();
    // The pair is forgotten before the erase so that no pointer to the erased agent survives.
    remembered_.reset();
    agents_.erase(it);
    // Called after the erase, so the sync finds the agent gone and removes its row.
    sync_agent_entry(agent_id);
    estimated_->note_deregistered(agent_id);
    return name;
}

bool AllocationState::set_max_claim(AgentId agent_id, ResourceTypeId resource_type, Units new_max) {
    ++changes_;
    const auto it = agents_.find(agent_id);
    if (it == agents_.end()) return false;
    // A maximum below the current holding is refused. For example, holding 3 and new_max 2 returns
    // false.
    if (new_max < holding_of(it->second, resource_type)) return false;
    it->second.declare_max_need(resource_type, new_max);
    sync_agent_entry(agent_id);
    ledger_->forget_verdicts();
    ledger_->forget_shortages();
    estimated_->note_claim_changed(agent_id);
    return true;
}

// ---- Units -----------------------------------------------------------------------------------------

Units AllocationState::allocate(AgentId agent_id, ResourceTypeId resource_type, Units quantity) {
    // The proof counts only for the exact grant that attempt_estimated proved, with no mutation
    // and no new estimate version since. The changes_ value is compared before it is incremented
    // below.
    const bool proven = proven_grant_ && proven_grant_->agent_id == agent_id &&
                        proven_grant_->resource_type == resource_type && proven_grant_->quantity == quantity &&
                        proven_grant_->changes == changes_ && proven_grant_->version == estimated_->version();
    // Reset before use, so one proof covers at most one allocation.
    proven_grant_.reset();
    ++changes_;
    const Pair pair = locate(agent_id, resource_type);
    // The caller must pass a registered agent and type. The check aborts through self_check, not
    // by throwing.
    self_check::expect(pair.agent != nullptr && pair.resource != nullptr,
                       "a grant to an agent or of a type that is not registered");
    Resource& resource = *pair.resource;
    resource.allocate(quantity);
    Agent& agent = *pair.agent;
    agent.allocate(resource_type, quantity);
    // A proven grant keeps the estimates' known safety. Any other grant is reported per agent so
    // EstimatedNeeds can react.
    if (proven) {
        estimated_->note_safe();
    } else {
        estimated_->note_granted(agent_id);
    }
    // Refreshes the agent's cell and the type's free units together, and returns the new holding.
    return sync_units(agent_id, agent, resource_type, resource);
}

Units AllocationState::release(AgentId agent_id, ResourceTypeId resource_type, Units quantity) {
    ++changes_;
    const auto [agent, resource] = locate(agent_id, resource_type);
    if (agent == nullptr) throw AgentNotFoundException(agent_id);
    if (resource == nullptr) throw ResourceNotFoundException(resource_type);
    require_non_negative(quantity);
    // The holding and the availability are captured before the change so the release can be
    // compared afterwards.
    const Units held = holding_of(*agent, resource_type);
    const Units available = resource->available();
    agent->deallocate(resource_type, quantity);
    // Only what this agent held goes back, so other holders' units stay allocated.
    resource->deallocate(std::min(quantity, held));
    const Units level = sync_units(agent_id, *agent, resource_type, *resource);
    // For example, holding 3 and releasing 2 leaves a level of 1, so 2 left the agent;
    // availability rising from 4 to 6 means 2 came back. The two match, so known safety survives.
    check_release_kept_safety(held - level, resource->available() - available);
    return level;
}

std::optional<Units> AllocationState::release_all(AgentId agent_id, ResourceTypeId resource_type) {
    ++changes_;
    const auto agent = agents_.find(agent_id);
    if (agent == agents_.end()) return std::nullopt;
    const auto& held = agent->second.current_allocation();
    const auto holding = held.find(resource_type);
    // A type with an entry holding 0 still returns 0 rather than absent.
    if (holding == held.end()) return std::nullopt;
    const Units amount = holding->second;
    agent->second.deallocate(resource_type, amount);
    return_to_resource(resource_type, amount);
    // Only the cell is refreshed here; return_to_resource has already refreshed the type's free
    // units.
    sync_holding_entry(agent_id, agent->second, resource_type);
    return amount;
}

std::optional<std::vector<ResourceTypeId>> AllocationState::release_all(AgentId agent_id) {
    ++changes_;
    const auto agent = agents_.find(agent_id);
    if (agent == agents_.end()) return std::nullopt;
    // Copied, because deallocating while iterating over the agent's own map could invalidate the
    // loop.
    const ResourceUnits held = agent->second.current_allocation();
    std::vector<ResourceTypeId> released;
    released.reserve(held.size());
    for (const auto& [resource_type, amount] : held) {
        agent->second.deallocate(resource_type, amount);
        return_to_resource(resource_type, amount);
        released.push_back(resource_type);
    }
    // One row sync after the loop covers every type released.
    sync_agent_entry(agent_id);
    return released;
}

bool AllocationState::batch_available(const ResourceUnits& requests) const {
    // A type removed after validation makes the batch wait, not fail.
    return std::all_of(requests.begin(), requests.end(), [this](const auto& entry) {
        const Resource* resource = find_resource(entry.first);
        // A missing type fails the whole batch, and so does any type short of units.
        return resource != nullptr && resource->available() >= entry.second;
    });
}

void AllocationState::return_to_resource(ResourceTypeId resource_type, Units units) {
    const auto resource = resources_.find(resource_type);
    // Units returned to a type that is no longer registered are dropped, but the ledger entry is
    // still synced below.
    if (resource != resources_.end()) {
        const Units available = resource->second.available();
        resource->second.deallocate(units);
        check_release_kept_safety(units, resource->second.available() - available);
    }
    sync_resource_entry(resource_type);
}

void AllocationState::check_release_kept_safety(Units left_agent, Units came_back) {
    // Only a release whose units all reached the resource keeps known safety. Otherwise both the
    // ledger's flag and the estimates' safety are cleared.
    if (left_agent == came_back) return;
    ledger_->set_known_safe(false);
    estimated_->forget_safety();
}

// ---- Keeping the ledger in step -------------------------------------------------------------------

void AllocationState::sync_resource_entry(ResourceTypeId resource_type) {
    // A stale ledger is rebuilt wholesale by ledger(), so per-entry updates are skipped until
    // then.
    if (ledger_->stale()) return;
    const auto resource = resources_.find(resource_type);
    const bool registered = resource != resources_.end();
    // Registration and column presence disagree only when the type was just added or removed.
    if (registered != ledger_->column_of(resource_type).has_value()) {
        ledger_->mark_stale();  // a type registered or removed: the ledger gains or loses a column
        return;
    }
    if (registered) ledger_->set_free(resource_type, resource->second.available());
}

void AllocationState::sync_agent_entry(AgentId agent_id) {
    if (ledger_->stale()) return;
    const auto agent = agents_.find(agent_id);
    // Called after a removal, the agent is gone but may still have a row, which is dropped.
    const bool placed = ledger_->row_of(agent_id).has_value();
    if (agent == agents_.end()) {
        if (placed) ledger_->remove_row(agent_id);
        return;
    }
    if (placed) {
        ledger_->set_row(agent_id, agent->second.max_needs(), agent->second.current_allocation());
        return;
    }
    // An agent registered: its id is the highest, so the test lists it last.
    ledger_->add_row(agent_id, agent->second.max_needs(), agent->second.current_allocation());
}

void AllocationState::sync_holding_entry(AgentId agent_id, const Agent& agent, ResourceTypeId resource_type) {
    // Writes the agent's maximum and holding of the type, 0 where absent, without touching the
    // type's free units.
    ledger_->set_cell(agent_id, resource_type, units_or_zero(agent.max_needs(), resource_type),
                      units_or_zero(agent.current_allocation(), resource_type));
}

Units AllocationState::sync_units(AgentId agent_id, const Agent& agent, ResourceTypeId resource_type,
                                  const Resource& resource) {
    // The holding is read after the grant or release, so it is the new level.
    const Units level = units_or_zero(agent.current_allocation(), resource_type);
    const Units max_need = units_or_zero(agent.max_needs(), resource_type);
    ledger_->set_holding(agent_id, resource_type, resource.available(), max_need, level);
    return level;
}

// ---- Safety views ----------------------------------------------------------------------------------

std::vector<const Resource*> AllocationState::resources_by_id() const {
    return by_id(resources_);
}

std::vector<const Agent*> AllocationState::agents_by_id() const {
    return by_id(agents_);
}

SafetyCheckInput AllocationState::build_safety_input() const {
    // Declared maxima for every agent, unraised and with no estimates, which is the plain Banker's
    // input.
    return input_in_modes([](AgentId) { return DemandMode::Static; }, [](AgentId) { return nullptr; });
}

DenseLedger& AllocationState::ledger() {
    // Rebuilds only when stale; otherwise the incrementally kept entries are returned.
    if (ledger_->stale()) ledger_->rebuild(build_safety_input());
    if constexpr (self_check::kExpensive) verify();
    return *ledger_;
}

void AllocationState::verify() const {
    const SafetyCheckInput fresh = build_safety_input();
    ledger_->verify(fresh);
    // A state flagged known-safe must also pass the checker's full test.
    self_check::expect(!known_safe() || checker_.check_safety(fresh).is_safe,
                       "the kept ledger holds an unsafe state as known to be safe");
}

bool AllocationState::known_safe() const {
    // The flag alone is not trusted unless the ledger's arithmetic is also exact.
    return ledger_->known_safe() && ledger_->exact();
}

void AllocationState::set_known_safe(bool safe) noexcept {
    ledger_->set_known_safe(safe);
}

bool AllocationState::is_safe() const {
    if constexpr (self_check::kExpensive) verify();
    if (known_safe()) return true;
    // Being const, this does not rebuild a stale ledger; it asks the checker to test an input
    // built fresh.
    if (ledger_->stale()) return checker_.check_safety(build_safety_input()).is_safe;
    // std::nullopt tests the state as it stands, with no hypothetical grant.
    return ledger_->check(std::nullopt).is_safe;
}

template <typename ModeOf, typename EstimatesOf>
SafetyCheckInput AllocationState::input_in_modes(ModeOf mode_of, EstimatesOf estimates_of) const {
    SafetyCheckInput input;
    input.total.reserve(resources_.size());
    input.available.reserve(resources_.size());
    for (const auto& [id, resource] : resources_) {
        input.total.emplace(id, resource.total_capacity());
        input.available.emplace(id, resource.available());
    }
    input.allocation.reserve(agents_.size());
    input.max_need.reserve(agents_.size());
    for (const auto& [id, agent] : agents_) {
        // Every agent's allocation is listed even when it gets no max_need entry.
        input.allocation[id] = agent.current_allocation();
        auto max_need = max_need_in_mode(mode_of(id), agent, estimates_of(id));
        if (max_need) input.max_need[id] = std::move(*max_need);
    }
    return input;
}

SafetyCheckInput AllocationState::adaptive_safety_input(const DemandEstimator& estimator,
                                                        double confidence_level) const {
    // Estimates are computed once for all agents. The lambda hands out pointers into this local
    // map, which stay valid for the whole call.
    const AgentResourceUnits estimates = estimator.estimate_all_max_needs(confidence_level);
    return input_in_modes([&](AgentId id) { return estimator.get_agent_demand_mode(id); },
                          [&](AgentId id) -> const ResourceUnits* {
                              const auto found = estimates.find(id);
                              return found == estimates.end() ? nullptr : &found->second;
                          });
}

SafetyCheckInput AllocationState::estimated_safety_input() const {
    // Uses the modes and estimates as the last catch_up left them, without consulting the
    // estimator again.
    return input_in_modes([&](AgentId id) { return estimated_->mode_of(id); },
                          [&](AgentId id) { return estimated_->estimates_of(id); });
}

// ---- Attempts --------------------------------------------------------------------------------------

AllocationState::Pair AllocationState::find_pair(AgentId agent_id, ResourceTypeId resource_type) {
    const auto agent = agents_.find(agent_id);
    const auto resource = resources_.find(resource_type);
    const Pair pair{agent == agents_.end() ? nullptr : &agent->second,
                    resource == resources_.end() ? nullptr : &resource->second};
    // Only a fully registered pair is remembered, so a Vanished request never leaves a pair
    // behind.
    if (pair.agent != nullptr && pair.resource != nullptr) {
        remembered_ = RememberedPair{agent_id, resource_type, pair};
    }
    return pair;
}

void AllocationState::verify_cheap() const {
    // Aborts if the remembered pointers differ from what the registries currently hold under those
    // ids.
    self_check::expect(find_agent(remembered_->agent_id) == remembered_->pair.agent &&
                           find_resource(remembered_->resource_type) == remembered_->pair.resource,
                       "the remembered agent or type is not the one registered under its id");
}

std::optional<AttemptOutcome> AllocationState::unavailable_in(const Agent* agent, const Resource* resource,
                                                              ResourceTypeId resource_type, Units quantity,
                                                              bool recheck_claim) {
    // The order is fixed: a missing agent or type is Vanished before availability or the claim is
    // looked at.
    if (resource == nullptr || agent == nullptr) return AttemptOutcome::Vanished;
    if (resource->available() < quantity) return AttemptOutcome::Insufficient;
    // A grant past the declared maximum waits as one short of units does: the agent may release in time.
    if (recheck_claim && exceeded_claim(*agent, resource_type, quantity)) return AttemptOutcome::Insufficient;
    return std::nullopt;
}

std::optional<AttemptOutcome> AllocationState::unavailable(AgentId agent_id, ResourceTypeId resource_type,
                                                           Units quantity, bool recheck_claim) const {
    return unavailable_in(find_agent(agent_id), find_resource(resource_type), resource_type, quantity, recheck_claim);
}

Attempt AllocationState::attempt_declared(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                          bool recheck_claim, bool told) {
    const Pair pair = locate(agent_id, resource_type);
    if (const auto missing = unavailable_in(pair.agent, pair.resource, resource_type, quantity, recheck_claim)) {
        return {*missing, {}, {}};
    }
    // May rebuild the ledger, which gives the registered agent and type their places.
    DenseLedger& dense = ledger();
    const auto place = dense.place_of(agent_id, resource_type);
    if constexpr (self_check::kCheap) self_check::expect(place.has_value(), "an attempt's agent or type has no place");
    const auto [row, column] = *place;
    Attempt attempt;
    attempt.on_declared = true;
    std::optional<std::vector<AgentId>> passes_sequence;  // of the passes, when they ran: for the self-check
    // From a safe state, an agent whose remaining need fits in what is free after the grant can finish first, and
    // every other agent then as before: safe. The requester has a row, so the test's reason is the one of a safe
    // state with agents; only the sequence, which no event carries, is not computed.
    if (known_safe() && dense.fits_free(row)) {
        attempt.outcome = AttemptOutcome::Safe;
        if (told) attempt.reason = VerdictReason::fixed(safety_passes::kSafeReason);
    } else {
        // The full passes, run with the grant applied hypothetically to the requester's cell.
        DenseLedger::Verdict verdict = dense.check(DenseLedger::Grant{row, column, quantity});
        attempt.outcome = verdict.is_safe ? AttemptOutcome::Safe : AttemptOutcome::Unsafe;
        if (told) attempt.reason = dense.reason(verdict);
        if constexpr (self_check::kExpensive) passes_sequence = verdict.safe_sequence;
        // The finished flags are kept only for an unsafe verdict.
        if (!verdict.is_safe) attempt.finished = std::move(verdict.finished);
    }
    if constexpr (self_check::kExpensive) {
        // Expensive builds repeat the test on an input built from the registries and abort on any
        // difference in verdict, reason or sequence.
        const auto expected = checker_.check_hypothetical(build_safety_input(), agent_id, resource_type, quantity);
        self_check::expect(expected.is_safe == (attempt.outcome == AttemptOutcome::Safe) &&
                               (!told || expected.reason == attempt.reason) &&
                               (!passes_sequence || *passes_sequence == expected.safe_sequence),
                           "the ledger's verdict, reason or sequence differs from the safety checker's");
    }
    return attempt;
}

Attempt AllocationState::attempt_estimated(DemandEstimator& estimator, AgentId agent_id, ResourceTypeId resource_type,
                                           Units quantity, bool recheck_claim, double confidence_level) {
    // Dropped at the start, so an attempt that stops early leaves no proof behind.
    proven_grant_.reset();
    const Pair pair = locate(agent_id, resource_type);
    if (const auto missing = unavailable_in(pair.agent, pair.resource, resource_type, quantity, recheck_claim)) {
        return {*missing, {}, {}};
    }
    // Brings the kept modes and estimates up to date before they are read below.
    estimated_->catch_up(estimator, confidence_level, agents_);
    // The known safety and the shortcut reason in exact arithmetic, which the test follows only below its limits.
    const bool exact = ledger().exact_with(estimated_->largest_estimate());
    Attempt attempt;
    // The shortcut needs exact arithmetic, a maximum for the requester and a known-safe grant on
    // the kept estimates.
    const bool shortcut = exact && estimated_->has_max_need(agent_id, *pair.agent) &&
                          estimated_->grant_known_safe(agent_id, agents_, resources_);
    if (shortcut) {
        attempt.outcome = AttemptOutcome::Safe;
        attempt.reason = VerdictReason::fixed(safety_passes::kSafeReason);  // the requester is listed
    } else {
        if constexpr (self_check::kCheap) ++full_adaptive_tests_;
        // Runs on the kept estimates and counts toward full_adaptive_tests in debug builds.
        auto result = checker_.check_hypothetical_probabilistic(estimated_safety_input(), agent_id, resource_type,
                                                                quantity, confidence_level);
        attempt.outcome = result.is_safe ? AttemptOutcome::Safe : AttemptOutcome::Unsafe;
        attempt.reason = std::move(result.reason);
    }
    if constexpr (self_check::kExpensive) {
        const SafetyCheckInput input = estimated_safety_input();
        if (exact) estimated_->verify(input);
        if (shortcut) {
            const auto expected =
                checker_.check_hypothetical_probabilistic(input, agent_id, resource_type, quantity, confidence_level);
            self_check::expect(expected.is_safe && expected.reason == attempt.reason,
                               "the known-safe adaptive verdict differs from the full test");
        }
    }
    // Only an exact safe verdict is recorded, stamped with the current changes_ (attempts do not
    // increment it) and the estimates' version, for allocate to match.
    if (attempt.outcome == AttemptOutcome::Safe && exact) {
        proven_grant_ = ProvenGrant{agent_id, resource_type, quantity, changes_, estimated_->version()};
    }
    return attempt;
}

bool AllocationState::batch_safe(AgentId agent_id, const ResourceUnits& requests) {
    DenseLedger& dense = ledger();
    // The agent must already have a row; the ledger() call above has rebuilt it if needed.
    const auto agent_row = dense.row_of(agent_id);
    if constexpr (self_check::kCheap) self_check::expect(agent_row.has_value(), "a batch's agent has no row");
    const std::size_t row = *agent_row;
    // As for a single grant: every granted type leaves the agent's need and what is free alike.
    bool safe = known_safe() && dense.fits_free(row);
    if (!safe) {
        std::vector<DenseLedger::Grant> grants;
        grants.reserve(requests.size());
        for (const auto& [resource_type, quantity] : requests) {
            const auto column = dense.column_of(resource_type);
            if constexpr (self_check::kCheap) self_check::expect(column.has_value(), "a batch's type has no column");
            grants.push_back(DenseLedger::Grant{row, *column, quantity});
        }
        // All grants are tested together, as one hypothetical state.
        safe = dense.check_grants(grants).is_safe;
    }
    if constexpr (self_check::kExpensive) {
        std::vector<ResourceRequest> batch;
        for (const auto& [resource_type, quantity] : requests) {
            ResourceRequest request;
            request.agent_id = agent_id;
            request.resource_type = resource_type;
            request.quantity = quantity;
            batch.push_back(std::move(request));
        }
        // Expensive builds check the verdict against the checker's batch test on a fresh input.
        self_check::expect(checker_.check_hypothetical_batch(build_safety_input(), batch).is_safe == safe,
                           "the ledger's batch verdict differs from the safety checker's");
    }
    return safe;
}

// ---- Helpers ---------------------------------------------------------------------------------------

Units AllocationState::holding_of(const Agent& agent, ResourceTypeId resource_type) {
    return units_or_zero(agent.current_allocation(), resource_type);
}

std::optional<Units> AllocationState::exceeded_claim(const Agent& agent, ResourceTypeId resource_type, Units quantity) {
    const auto& maxima = agent.max_needs();
    const auto declared = maxima.find(resource_type);
    // An agent with no declared maximum for the type is never past it.
    if (declared == maxima.end()) return std::nullopt;
    const Units holding = holding_of(agent, resource_type);
    // Exact: the headroom is computed without overflow. Beyond the range it lies below every quantity when the
    // holding is positive, above every quantity when it is negative.
    Units headroom = 0;
    // For example, declared 10 and holding 4 give a headroom of 6: a quantity of 7 exceeds it and
    // returns 10, while 6 does not.
    const bool exceeded =
        __builtin_sub_overflow(declared->second, holding, &headroom) ? holding > 0 : quantity > headroom;
    if (!exceeded) return std::nullopt;
    return declared->second;
}

}  // namespace pallacorde
