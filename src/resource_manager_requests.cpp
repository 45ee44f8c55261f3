// ResourceManager: the request forms (blocking, adaptive, batch, asynchronous, callback), the safety
// inputs they are judged on, demand modes and probabilistic checks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include "dense_ledger.hpp"
#include "pallacorde/exceptions.hpp"
#include "pallacorde/resource_manager.hpp"
#include "saturating.hpp"
#include "units.hpp"

namespace pallacorde {

// The texts and kind of safety test that tell a blocking request from an adaptive one.
struct ResourceManager::SingleRequestTexts {
    bool adaptive;
    EventType check_event;
    const char* submitted;
    const char* unsafe;
    const char* granted_now;
    const char* granted_after;
    const char* denied;
    const char* timed_out;
};

// Keeps a waiter in the manager's list for as long as it lives.
class ResourceManager::ListedWaiter {
public:
    ListedWaiter(ResourceManager& manager, Waiter& waiter) : manager_(manager) {
        std::lock_guard listed(manager_.waiters_mutex_);
        position_ = manager_.waiters_.insert(manager_.waiters_.end(), &waiter);
        ++manager_.listed_waiters_;
    }
    ~ListedWaiter() {
        std::lock_guard listed(manager_.waiters_mutex_);
        manager_.waiters_.erase(position_);
        --manager_.listed_waiters_;
    }
    ListedWaiter(const ListedWaiter&) = delete;
    ListedWaiter& operator=(const ListedWaiter&) = delete;

private:
    ResourceManager& manager_;
    std::list<Waiter*>::iterator position_;
};

namespace {

// Runs its action when the thread that set it exits, after everything the thread's initial function did.
struct RunAtThreadExit {
    std::function<void()> action;
    ~RunAtThreadExit() {
        if (action) action();
    }
};

thread_local RunAtThreadExit at_async_thread_exit;

const char* demand_mode_name(DemandMode mode) {
    switch (mode) {
        case DemandMode::Static:
            return "Static";
        case DemandMode::Adaptive:
            return "Adaptive";
        case DemandMode::Hybrid:
            return "Hybrid";
    }
    return "Unknown";
}

// Raises each maximum to the units held of that type.
void raise_to_holdings(ResourceUnits& max_need, const ResourceUnits& allocation) {
    for (const auto& [resource_type, held] : allocation) {
        const auto it = max_need.find(resource_type);
        if (it == max_need.end() || it->second < held) max_need[resource_type] = held;
    }
}

// The batch as the agent's requests, the form the batch safety test takes.
std::vector<ResourceRequest> as_requests(AgentId agent_id, const ResourceUnits& units) {
    std::vector<ResourceRequest> requests;
    requests.reserve(units.size());
    for (const auto& [resource_type, quantity] : units) {
        ResourceRequest request;
        request.agent_id = agent_id;
        request.resource_type = resource_type;
        request.quantity = quantity;
        requests.push_back(std::move(request));
    }
    return requests;
}

// Each declared maximum lowered to the estimate of its type; a type with only an estimate takes the estimate.
ResourceUnits smaller_of_declared_and_estimated(ResourceUnits declared, const ResourceUnits& estimated) {
    for (const auto& [resource_type, estimate] : estimated) {
        const auto [entry, inserted] = declared.try_emplace(resource_type, estimate);
        if (!inserted) entry->second = std::min(entry->second, estimate);
    }
    return declared;
}

// The maximum needs the adaptive safety test uses for an agent in `mode`, taking over its estimates when it
// has any. Absent for an agent in Adaptive mode with neither estimates nor holdings: it gets no entry.
std::optional<ResourceUnits> max_need_in_mode(DemandMode mode, const Agent& agent, ResourceUnits* estimated) {
    if (mode == DemandMode::Static) return agent.max_needs();
    const auto& held = agent.current_allocation();
    ResourceUnits max_need;
    if (mode == DemandMode::Adaptive) {
        if (!estimated && held.empty()) return std::nullopt;
        if (estimated) max_need = std::move(*estimated);
    } else {
        // Hybrid, and any value outside the enumeration.
        max_need = agent.max_needs();
        if (estimated) max_need = smaller_of_declared_and_estimated(std::move(max_need), *estimated);
    }
    raise_to_holdings(max_need, held);
    return max_need;
}

}  // namespace

Units ResourceManager::holding_of(const Agent& agent, ResourceTypeId resource_type) {
    return units_or_zero(agent.current_allocation(), resource_type);
}

void ResourceManager::require_non_negative(Units quantity) {
    if (quantity < 0) throw InvalidRequestException("Quantity must be non-negative: " + std::to_string(quantity));
}

TimePoint ResourceManager::deadline_after(std::optional<Duration> timeout) const {
    return saturating::add(Clock::now(), timeout.value_or(config_.default_request_timeout));
}

bool ResourceManager::wait_before_retry(ExclusiveLock& lock, TimePoint deadline, Waiter& waiter) {
    const TimePoint now = Clock::now();
    const Duration remaining = deadline - now;
    if (remaining < Duration(1) || waits_ended_.load()) return false;
    wait_until(waiter.cv, lock, saturating::add(now, std::min(remaining, config_.processor_poll_interval)));
    return true;
}

// ---- Safety inputs and attempts --------------------------------------------------------------------

SafetyCheckInput ResourceManager::build_adaptive_safety_input(double confidence_level) const {
    SafetyCheckInput input = resource_totals();
    AgentResourceUnits estimates = demand_estimator_.estimate_all_max_needs(confidence_level);
    for (const auto& [id, agent] : agents_) {
        input.allocation[id] = agent.current_allocation();
        const auto found = estimates.find(id);
        ResourceUnits* estimated = found == estimates.end() ? nullptr : &found->second;
        auto max_need = max_need_in_mode(demand_estimator_.get_agent_demand_mode(id), agent, estimated);
        if (max_need) input.max_need[id] = std::move(*max_need);
    }
    return input;
}

bool ResourceManager::validate_single_request(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                              bool adaptive) const {
    const auto agent = agents_.find(agent_id);
    if (agent == agents_.end()) throw AgentNotFoundException(agent_id);
    const auto resource = resources_.find(resource_type);
    if (resource == resources_.end()) throw ResourceNotFoundException(resource_type);
    require_non_negative(quantity);
    const auto check_capacity = [&] {
        const Units capacity = resource->second.total_capacity();
        if (capacity < quantity) throw ResourceCapacityExceededException(resource_type, quantity, capacity);
    };
    const auto check_claim = [&] {
        if (const auto maximum = exceeded_claim(agent->second, resource_type, quantity)) {
            throw MaxClaimExceededException(agent_id, resource_type, quantity, *maximum);
        }
    };
    if (!adaptive) {
        check_claim();
        check_capacity();
        return true;
    }
    // The adaptive form checks capacity first, and the claim only for agents in Static mode.
    check_capacity();
    if (demand_estimator_.get_agent_demand_mode(agent_id) != DemandMode::Static) return false;
    check_claim();
    return true;
}

std::optional<Units> ResourceManager::exceeded_claim(const Agent& agent, ResourceTypeId resource_type, Units quantity) {
    const auto& maxima = agent.max_needs();
    const auto declared = maxima.find(resource_type);
    if (declared == maxima.end()) return std::nullopt;
    const Units holding = holding_of(agent, resource_type);
    // Exact: the headroom is computed without overflow. Beyond the range it lies below every quantity when the
    // holding is positive, above every quantity when it is negative.
    Units headroom = 0;
    const bool exceeded =
        __builtin_sub_overflow(declared->second, holding, &headroom) ? holding > 0 : quantity > headroom;
    if (!exceeded) return std::nullopt;
    return declared->second;
}

ResourceManager::Attempt ResourceManager::attempt_single(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                                         bool adaptive, bool claim_checked) {
    const auto resource = resources_.find(resource_type);
    const auto agent = agents_.find(agent_id);
    if (resource == resources_.end() || agent == agents_.end()) return {AttemptOutcome::Vanished, {}, {}};
    if (resource->second.available() < quantity) return {AttemptOutcome::Insufficient, {}, {}};
    // A grant past the declared maximum waits as one short of units does: the agent may release in time.
    if (claim_checked && exceeded_claim(agent->second, resource_type, quantity)) {
        return {AttemptOutcome::Insufficient, {}, {}};
    }
    if (!adaptive) return attempt_on_ledger(agent_id, resource_type, quantity);
    const double confidence = config_.adaptive.default_confidence_level;
    auto result = safety_checker_.check_hypothetical_probabilistic(build_adaptive_safety_input(confidence), agent_id,
                                                                   resource_type, quantity, confidence);
    return {result.is_safe ? AttemptOutcome::Safe : AttemptOutcome::Unsafe, std::move(result.reason), {}};
}

ResourceManager::Attempt ResourceManager::attempt_on_ledger(AgentId agent_id, ResourceTypeId resource_type,
                                                            Units quantity) {
    DenseLedger& dense = ledger();
    const std::size_t row = *dense.row_of(agent_id);
    const bool told = observed();
    Attempt attempt;
    // From a safe state, an agent whose remaining need fits in what is free after the grant can finish first, and
    // every other agent then as before: safe, with the reason the test gives. Only the sequence is not computed,
    // which nobody sees when no monitor is told.
    if (!told && known_safe() && dense.fits_free(row)) {
        attempt.outcome = AttemptOutcome::Safe;
    } else {
        DenseLedger::Verdict verdict = dense.check(DenseLedger::Grant{row, *dense.column_of(resource_type), quantity});
#ifndef NDEBUG
        const auto expected =
            safety_checker_.check_hypothetical(current_safety_input(), agent_id, resource_type, quantity);
        if (expected.safe_sequence != verdict.safe_sequence || expected.reason != dense.reason(verdict)) {
            std::fprintf(stderr, "ResourceManager: the ledger's test differs from the safety checker's\n");
            std::abort();
        }
#endif
        attempt.outcome = verdict.is_safe ? AttemptOutcome::Safe : AttemptOutcome::Unsafe;
        if (told) attempt.reason = dense.reason(verdict);
        if (!verdict.is_safe) attempt.finished = std::move(verdict.finished);
    }
#ifndef NDEBUG
    const bool expected_safe =
        safety_checker_.check_hypothetical(current_safety_input(), agent_id, resource_type, quantity).is_safe;
    if (expected_safe != (attempt.outcome == AttemptOutcome::Safe)) {
        std::fprintf(stderr, "ResourceManager: the ledger's verdict differs from the safety checker's\n");
        std::abort();
    }
#endif
    return attempt;
}

ResourceManager::AttemptOutcome ResourceManager::attempt_unless_kept(KeptVerdict& verdict, AgentId agent_id,
                                                                     ResourceTypeId resource_type, Units quantity,
                                                                     bool adaptive, bool claim_checked) {
    if (still_holds(verdict)) {
#ifndef NDEBUG
        if (attempt_single(agent_id, resource_type, quantity, adaptive, claim_checked).outcome != verdict.outcome) {
            std::fprintf(stderr, "ResourceManager: a kept verdict no longer holds\n");
            std::abort();
        }
#endif
        return verdict.outcome;
    }
    const Attempt attempt = attempt_single(agent_id, resource_type, quantity, adaptive, claim_checked);
    keep(verdict, attempt);
    return attempt.outcome;
}

Units ResourceManager::allocate(AgentId agent_id, ResourceTypeId resource_type, Units quantity) {
    Resource& resource = resources_.at(resource_type);
    resource.allocate(quantity);
    Agent& agent = agents_.at(agent_id);
    agent.allocate(resource_type, quantity);
    const Units level = sync_units(agent_id, agent, resource_type, resource);
    note_grant(resource_type);
    return level;
}

// ---- Blocking and adaptive requests ----------------------------------------------------------------

RequestStatus ResourceManager::request_resources(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                                 std::optional<Duration> timeout) {
    bool claim_checked = false;
    {
        SharedLock lock = lock_shared();
        claim_checked = validate_single_request(agent_id, resource_type, quantity, false);
    }
    static constexpr SingleRequestTexts texts{false,
                                              EventType::SafetyCheckPerformed,
                                              "Request submitted",
                                              "Would create unsafe state",
                                              "Granted immediately",
                                              "Granted after waiting",
                                              "Unsafe state and no processor running",
                                              "Request timed out"};
    return run_single_request(texts, agent_id, resource_type, quantity, claim_checked, timeout);
}

RequestStatus ResourceManager::request_resources_adaptive(AgentId agent_id, ResourceTypeId resource_type,
                                                          Units quantity, std::optional<Duration> timeout) {
    bool claim_checked = false;
    {
        SharedLock lock = lock_shared();
        claim_checked = validate_single_request(agent_id, resource_type, quantity, true);
    }
    static constexpr SingleRequestTexts texts{true,
                                              EventType::ProbabilisticSafetyCheck,
                                              "Adaptive request submitted",
                                              "Adaptive: would create unsafe state",
                                              "Adaptive request granted immediately",
                                              "Adaptive request granted after waiting",
                                              "Adaptive: unsafe state and no processor running",
                                              "Adaptive request timed out"};
    return run_single_request(texts, agent_id, resource_type, quantity, claim_checked, timeout);
}

RequestStatus ResourceManager::run_single_request(const SingleRequestTexts& texts, AgentId agent_id,
                                                  ResourceTypeId resource_type, Units quantity, bool claim_checked,
                                                  std::optional<Duration> timeout) {
    emit_event(EventType::RequestSubmitted, texts.submitted, agent_id, resource_type, std::nullopt, quantity);
    demand_estimator_.record_request(agent_id, resource_type, quantity);

    const auto grant = [&](ExclusiveLock& lock, const char* message) {
        const Units level = allocate(agent_id, resource_type, quantity);
        // Found safe on the declared maxima, the state after it is safe; a grant on estimates may not be.
        ledger_->set_known_safe(!texts.adaptive);
        lock.unlock();
        demand_estimator_.record_allocation_level(agent_id, resource_type, level);
        emit_event(EventType::RequestGranted, message, agent_id, resource_type, std::nullopt, quantity);
        return RequestStatus::Granted;
    };

    // Made when the first attempt does not grant the request, listed before the lock is released so that every
    // later change can reach it.
    std::optional<Waiter> waiter;
    std::optional<ListedWaiter> listed;
    {
        ExclusiveLock lock = lock_exclusive();
        const Attempt first = attempt_single(agent_id, resource_type, quantity, texts.adaptive, claim_checked);
        if (first.outcome == AttemptOutcome::Vanished) return RequestStatus::Denied;
        if (first.outcome != AttemptOutcome::Safe) {
            waiter.emplace();
            waiter->verdict.resource_type = resource_type;
            waiter->verdict.always_recheck = texts.adaptive;
            keep(waiter->verdict, first);
            listed.emplace(*this, *waiter);
        }
        if (first.outcome != AttemptOutcome::Insufficient) {
            // Delivered under the lock: the verdict describes exactly the state it was reached on.
            emit_event(texts.check_event, first.reason, agent_id, resource_type, std::nullopt, quantity,
                       first.outcome == AttemptOutcome::Safe);
        }
        if (first.outcome == AttemptOutcome::Safe) return grant(lock, texts.granted_now);
        if (first.outcome == AttemptOutcome::Unsafe) {
            emit_event(EventType::UnsafeStateDetected, texts.unsafe, agent_id, resource_type);
        }
    }

    const TimePoint deadline = deadline_after(timeout);
    while (Clock::now() < deadline) {
        ExclusiveLock lock = lock_exclusive();
        const AttemptOutcome outcome =
            attempt_unless_kept(waiter->verdict, agent_id, resource_type, quantity, texts.adaptive, claim_checked);
        if (outcome == AttemptOutcome::Vanished) return RequestStatus::Denied;
        if (outcome == AttemptOutcome::Safe) return grant(lock, texts.granted_after);
        if (outcome == AttemptOutcome::Unsafe && !running_.load()) {
            lock.unlock();
            emit_event(EventType::RequestDenied, texts.denied, agent_id, resource_type, std::nullopt, quantity);
            return RequestStatus::Denied;
        }
        if (!wait_before_retry(lock, deadline, *waiter)) break;
    }
    emit_event(EventType::RequestTimedOut, texts.timed_out, agent_id, resource_type, std::nullopt, quantity);
    return RequestStatus::TimedOut;
}

// ---- Batch requests --------------------------------------------------------------------------------

bool ResourceManager::batch_available(const ResourceUnits& requests) const {
    // A type removed after validation makes the batch wait, not fail.
    return std::all_of(requests.begin(), requests.end(), [this](const auto& entry) {
        const auto resource = resources_.find(entry.first);
        return resource != resources_.end() && resource->second.available() >= entry.second;
    });
}

RequestStatus ResourceManager::request_resources_batch(AgentId agent_id, const ResourceUnits& requests,
                                                       std::optional<Duration> timeout) {
    {
        SharedLock lock = lock_shared();
        if (!agents_.contains(agent_id)) throw AgentNotFoundException(agent_id);
        for (const auto& [resource_type, quantity] : requests) {
            if (!resources_.contains(resource_type)) throw ResourceNotFoundException(resource_type);
        }
    }
    for (const auto& [resource_type, quantity] : requests) require_non_negative(quantity);

    const std::vector<ResourceRequest> batch = as_requests(agent_id, requests);
    const TimePoint deadline = deadline_after(timeout);
    std::optional<Waiter> waiter;
    std::optional<ListedWaiter> listed;
    // The first attempt is made whatever the timeout: a zero timeout means not waiting, not not trying.
    for (bool first = true; first || Clock::now() < deadline; first = false) {
        ExclusiveLock lock = lock_exclusive();
        if (!agents_.contains(agent_id)) return RequestStatus::Denied;
        if (batch_available(requests)) {
            if (safety_checker_.check_hypothetical_batch(current_safety_input(), batch).is_safe) {
                for (const auto& [resource_type, quantity] : requests) allocate(agent_id, resource_type, quantity);
                ledger_->set_known_safe(true);  // the combined grant was found safe on the declared maxima
                lock.unlock();
                emit_event(EventType::RequestGranted, "Batch granted", agent_id);
                return RequestStatus::Granted;
            }
            if (!running_.load()) {
                lock.unlock();
                emit_event(EventType::RequestDenied, "Batch unsafe and no processor running", agent_id);
                return RequestStatus::Denied;
            }
        }
        if (!waiter) {
            // A batch keeps no verdict: every release wakes it.
            waiter.emplace();
            waiter->verdict.always_recheck = true;
            listed.emplace(*this, *waiter);
        }
        if (!wait_before_retry(lock, deadline, *waiter)) break;
    }
    emit_event(EventType::RequestTimedOut, "Batch request timed out", agent_id);
    return RequestStatus::TimedOut;
}

// ---- Asynchronous and callback requests ------------------------------------------------------------

std::future<RequestStatus> ResourceManager::request_resources_async(AgentId agent_id, ResourceTypeId resource_type,
                                                                    Units quantity, std::optional<Duration> timeout) {
    {
        std::lock_guard lock(async_mutex_);
        ++async_in_flight_;
    }
    try {
        return std::async(std::launch::async, [this, agent_id, resource_type, quantity, timeout] {
            // The request stops counting as in flight when its thread exits, which is after std::async has
            // stored the outcome: once the destructor's wait is over, every future it waited for is ready.
            at_async_thread_exit.action = [this] { end_async_request(); };
            mark_async_request_thread();
            return request_resources(agent_id, resource_type, quantity, timeout);
        });
    } catch (...) {
        end_async_request();
        throw;
    }
}

RequestId ResourceManager::request_resources_callback(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                                      RequestCallback callback, std::optional<Duration> timeout) {
    require_non_negative(quantity);
    ResourceRequest request;
    {
        SharedLock lock = lock_shared();
        const auto agent = agents_.find(agent_id);
        if (agent != agents_.end()) request.priority = agent->second.priority();
    }
    request.agent_id = agent_id;
    request.resource_type = resource_type;
    request.quantity = quantity;
    request.timeout = timeout;
    request.callback = std::move(callback);
    const RequestId id = request_queue_.enqueue(std::move(request));
    queue_untried_.store(true);
    return id;
}

// ---- Demand modes and probabilistic checks ---------------------------------------------------------

void ResourceManager::set_agent_demand_mode(AgentId agent_id, DemandMode mode) {
    demand_estimator_.set_agent_demand_mode(agent_id, mode);
    emit_event(EventType::AdaptiveDemandModeChanged, std::string("Demand mode changed to ") + demand_mode_name(mode),
               agent_id);
}

ProbabilisticSafetyResult ResourceManager::check_safety_probabilistic(double confidence_level) const {
    SharedLock lock = lock_shared();
    return safety_checker_.check_safety_probabilistic(build_adaptive_safety_input(confidence_level), confidence_level);
}

ProbabilisticSafetyResult ResourceManager::check_safety_probabilistic() const {
    return check_safety_probabilistic(config_.adaptive.default_confidence_level);
}

}  // namespace pallacorde
