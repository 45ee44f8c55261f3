#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "pallacorde/resource.hpp"
#include "pallacorde/safety_checker.hpp"
#include "pallacorde/types.hpp"
#include "self_check.hpp"

namespace pallacorde {

class DemandEstimator;
class DenseLedger;
class EstimatedNeeds;

// A safety test's reason text, for the event that reports it: a fixed text (a safe state's) taken without a copy,
// or one made for the verdict (an unsafe one names the agents that cannot finish).
class VerdictReason {
public:
    VerdictReason() = default;
    // A made text. Implicit, so that a test's reason is assigned as it is.
    VerdictReason(std::string made) noexcept : made_(std::move(made)) {}
    static VerdictReason fixed(std::string_view text) noexcept {
        VerdictReason reason;
        reason.fixed_ = text;
        return reason;
    }
    std::string_view text() const noexcept { return fixed_.data() != nullptr ? fixed_ : std::string_view(made_); }
    bool operator==(std::string_view other) const noexcept { return text() == other; }

private:
    std::string_view fixed_;  // of static storage
    std::string made_;
};

// What one attempt of a single-type request found; `reason` is the safety test's when one ran and a monitor is
// told it; `finished` tells, per ledger row, which agents could finish when it was unsafe.
enum class AttemptOutcome { Vanished, Insufficient, Unsafe, Safe };
struct Attempt {
    AttemptOutcome outcome = AttemptOutcome::Insufficient;
    VerdictReason reason;
    std::vector<std::uint8_t> finished;
    bool on_declared = false;  // the verdict was found on the declared maxima
};

// One single-type request, as its attempts, its grant and its kept verdict see it.
struct SingleRequest {
    AgentId agent_id = 0;
    ResourceTypeId resource_type = 0;
    Units quantity = 0;
    // Judged on the maximum needs of each agent's demand mode; else on the declared maxima.
    bool adaptive = false;
    // A grant past the agent's declared maximum counts as short of units (its claim was checked at validation).
    bool claim_checked = false;
    // AllocationState::changes() when the claim was checked: while it stays the same, the claim still fits.
    std::uint64_t checked_at = 0;
};

// Throws InvalidRequestException for a negative quantity.
void require_non_negative(Units quantity);

// The units of the manager, kept two ways: the registries of resources and agents, and the same units as dense
// rows (DenseLedger), with whether the state is known to be safe, so that a test runs on them without building a
// safety input. Every mutation goes through this interface, which keeps the two in step; builds with the expensive
// self-checks compare the ledger with a rebuild from the registries each time it is read.
//
// Not synchronised: the manager's registry lock guards it, shared for the const members, exclusive for the others.
class AllocationState {
public:
    using Resources = std::unordered_map<ResourceTypeId, Resource>;
    using Agents = std::unordered_map<AgentId, Agent>;

    AllocationState();
    ~AllocationState();
    AllocationState(const AllocationState&) = delete;
    AllocationState& operator=(const AllocationState&) = delete;

    // ---- Registries. Unknown ids are answered quietly (false or absent).
    // Registers the resource unless its id is taken (the registered one then stays); whether it was added.
    bool add_resource(Resource resource);
    // Refused while units of the type are allocated.
    bool remove_resource(ResourceTypeId resource_type);
    // Refused below the allocated units; forgets every kept verdict when changed.
    bool set_capacity(ResourceTypeId resource_type, Units new_capacity);
    // Registers a new agent built from the given one under the next id (1, 2, ...; never reused).
    AgentId add_agent(const Agent& agent);
    // Removes the agent, giving its units back to the types still registered; its name, absent when unknown.
    std::optional<std::string> remove_agent(AgentId agent_id);
    // Refused below the agent's holding of the type; forgets every kept verdict when changed.
    bool set_max_claim(AgentId agent_id, ResourceTypeId resource_type, Units new_max);

    // Counts the mutations: the registries and their units are as they were while it stays the same.
    std::uint64_t changes() const noexcept { return changes_; }

    const Resources& resources() const noexcept { return resources_; }
    const Agents& agents() const noexcept { return agents_; }
    // Every registered resource and agent, in ascending id: the order of the lists the manager returns.
    std::vector<const Resource*> resources_by_id() const;
    std::vector<const Agent*> agents_by_id() const;
    // Both at once, reading the pair the last attempt, grant or release found; either nullptr when not registered.
    std::pair<const Agent*, const Resource*> find_pair_of(AgentId agent_id, ResourceTypeId resource_type) const {
        if (remembered_ && remembered_->agent_id == agent_id && remembered_->resource_type == resource_type) {
            if constexpr (self_check::kCheap) verify_cheap();
            return {remembered_->pair.agent, remembered_->pair.resource};
        }
        return {find_agent(agent_id), find_resource(resource_type)};
    }
    const Resource* find_resource(ResourceTypeId resource_type) const {
        const auto it = resources_.find(resource_type);
        return it == resources_.end() ? nullptr : &it->second;
    }
    const Agent* find_agent(AgentId agent_id) const {
        const auto it = agents_.find(agent_id);
        return it == agents_.end() ? nullptr : &it->second;
    }

    // ---- Units.
    // Allocates on the resource and then on the agent (both registered); returns the agent's new holding.
    Units allocate(AgentId agent_id, ResourceTypeId resource_type, Units quantity);
    // Takes `quantity` from the agent and gives back to the type only what the agent held, so other holders' units
    // stay allocated; returns the agent's holding afterwards. Throws AgentNotFoundException,
    // ResourceNotFoundException, then InvalidRequestException for a negative quantity, with nothing changed.
    Units release(AgentId agent_id, ResourceTypeId resource_type, Units quantity);
    // Everything the agent holds of the type goes back; the units released, absent when the agent is unknown or
    // holds no entry of the type.
    std::optional<Units> release_all(AgentId agent_id, ResourceTypeId resource_type);
    // Everything the agent holds goes back; the types released, absent when the agent is unknown.
    std::optional<std::vector<ResourceTypeId>> release_all(AgentId agent_id);
    // Whether every type of a batch is registered with enough units available.
    bool batch_available(const ResourceUnits& requests) const;
    // The declared test of granting the whole batch (available, as batch_available says) to the registered agent
    // together. From a state known to be safe, a batch after which the agent can finish first is safe without the
    // passes.
    bool batch_safe(AgentId agent_id, const ResourceUnits& requests);

    // ---- Safety views.
    // A safety input built from the registries.
    SafetyCheckInput build_safety_input() const;
    // Like build_safety_input, with maximum needs that follow each agent's demand mode, estimated at the level.
    SafetyCheckInput adaptive_safety_input(const DemandEstimator& estimator, double confidence_level) const;
    // The same on the kept modes and estimates, as the last attempt_estimated brought them up to date.
    SafetyCheckInput estimated_safety_input() const;
    // The kept ledger, rebuilt first when a type was registered or removed.
    DenseLedger& ledger();
    // Self-check (expensive; run by ledger() and is_safe() when expensive checks are on): aborts when the ledger
    // differs from a rebuild from the registries, or the state known to be safe is not; verify_cheap is its cheap
    // level.
    void verify() const;
    // The kept ledger as it stands, without a rebuild (it may be stale): for marking kept verdicts.
    const DenseLedger& kept_ledger() const noexcept { return *ledger_; }
    // Whether the current state is known to be safe.
    bool known_safe() const;
    // Set after a grant found safe on the declared maxima (true) or on estimates (false).
    void set_known_safe(bool safe) noexcept;
    // The Banker's test of the current state, skipped when it is known to be safe: the ledger's, or, while it
    // awaits a rebuild, the checker's on a safety input built from the registries. Callable under the shared lock.
    bool is_safe() const;

    // ---- Attempts of a single-type grant.
    // Vanished when the agent or the type is no longer registered, Insufficient when too few units are available
    // or (with `recheck_claim`) the grant would take the agent past its declared maximum; absent otherwise.
    std::optional<AttemptOutcome> unavailable(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                              bool recheck_claim) const;
    // What stops the grant (as unavailable says), else the declared test of the grant on the kept ledger; `told`
    // when a monitor is to be told the reason. A grant from a state known to be safe after which the agent can
    // finish first is found safe without the passes, with the same reason.
    Attempt attempt_declared(AgentId agent_id, ResourceTypeId resource_type, Units quantity, bool recheck_claim,
                             bool told);

    // What stops the grant (as unavailable says), else the adaptive test of the grant on the maximum needs of each
    // agent's demand mode, estimated at the level: the kept estimates are brought up to date from `estimator`
    // first. A grant that the known safety of the state on them proves safe is found safe without the passes;
    // a safe verdict's reason is then the test's, as the requester is listed.
    Attempt attempt_estimated(DemandEstimator& estimator, AgentId agent_id, ResourceTypeId resource_type,
                              Units quantity, bool recheck_claim, double confidence_level);

    // For the tests: how many adaptive attempts ran the full test, not proven safe by the known safety on the
    // estimates. Counted in debug builds only; absent where nothing is counted.
    std::optional<std::uint64_t> full_adaptive_tests() const noexcept {
        if constexpr (self_check::kCheap) return full_adaptive_tests_;
        return std::nullopt;
    }

    // The agent's units of the type, 0 when it holds none.
    static Units holding_of(const Agent& agent, ResourceTypeId resource_type);
    // The agent's declared maximum of the type when `quantity` more would take it past it; absent otherwise (also
    // when it declared none). Exact over the whole range of units.
    static std::optional<Units> exceeded_claim(const Agent& agent, ResourceTypeId resource_type, Units quantity);

private:
    // `total` and `available` of every registered type; the agent maps empty, with room for every agent.
    SafetyCheckInput resource_totals() const;
    // The registered agent and type of a request, the last pair found remembered (nodes of the registries stay
    // where they are until erased); either nullptr when not registered.
    struct Pair {
        Agent* agent;
        Resource* resource;
    };
    Pair locate(AgentId agent_id, ResourceTypeId resource_type) {
        if (remembered_ && remembered_->agent_id == agent_id && remembered_->resource_type == resource_type) {
            if constexpr (self_check::kCheap) verify_cheap();
            return remembered_->pair;
        }
        return find_pair(agent_id, resource_type);
    }
    // The cheap level of verify: the remembered pair is what the registries hold under its ids.
    void verify_cheap() const;
    Pair find_pair(AgentId agent_id, ResourceTypeId resource_type);
    // unavailable() on the pair found.
    static std::optional<AttemptOutcome> unavailable_in(const Agent* agent, const Resource* resource,
                                                        ResourceTypeId resource_type, Units quantity,
                                                        bool recheck_claim);
    // Each refreshes the ledger from the registries after a change: the column of one resource type, the row of one
    // agent, or one agent's cell of one type. An id no longer registered loses its place.
    void sync_resource_entry(ResourceTypeId resource_type);
    void sync_agent_entry(AgentId agent_id);
    void sync_holding_entry(AgentId agent_id, const Agent& agent, ResourceTypeId resource_type);
    // Both at once for a registered agent and type after a grant or release between them (the type's total
    // unchanged); returns the agent's holding of the type.
    Units sync_units(AgentId agent_id, const Agent& agent, ResourceTypeId resource_type, const Resource& resource);
    // Gives units an agent held back to the type (when still registered) and refreshes its entries.
    void return_to_resource(ResourceTypeId resource_type, Units units);
    // The adaptive test's input with each agent's maxima in the mode mode_of(id) gives, from the estimates
    // estimates_of(id) gives (nullptr: none).
    template <typename ModeOf, typename EstimatesOf>
    SafetyCheckInput input_in_modes(ModeOf mode_of, EstimatesOf estimates_of) const;
    // A release's units came back to the resource as they left the agent, so a safe state stays safe; otherwise
    // the state is no longer known to be safe.
    void check_release_kept_safety(Units left_agent, Units came_back);

    Resources resources_;
    Agents agents_;
    std::unique_ptr<DenseLedger> ledger_;
    std::unique_ptr<EstimatedNeeds> estimated_;
    // The grant that attempt_estimated last proved safe on the kept estimates, with the count of mutations and
    // the estimates' version it was proved on: allocated as it stands, it leaves the state safe on them.
    struct ProvenGrant {
        AgentId agent_id;
        ResourceTypeId resource_type;
        Units quantity;
        std::uint64_t changes;
        std::uint64_t version;
    };
    std::optional<ProvenGrant> proven_grant_;
    struct RememberedPair {
        AgentId agent_id;
        ResourceTypeId resource_type;
        Pair pair;
    };
    std::optional<RememberedPair> remembered_;  // forgotten when an agent or a type is removed
    SafetyChecker checker_;
    AgentId next_agent_id_ = 1;
    std::uint64_t changes_ = 0;
    std::uint64_t full_adaptive_tests_ = 0;  // debug builds only
};

}  // namespace pallacorde
