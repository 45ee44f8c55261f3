// ResourceManager's core: the request forms (blocking, adaptive, batch, asynchronous, callback), the safety
// inputs they are judged on, demand modes and probabilistic checks; at the end, the manager's public operations of
// these kinds, forwarded to it.
#include <algorithm>
#include <future>
#include <string>
#include <utility>

#include "manager/allocation_state.hpp"
#include "manager/dense_ledger.hpp"
#include "manager/kept_verdicts.hpp"
#include "manager/manager_core.hpp"
#include "pallacorde/exceptions.hpp"
#include "pallacorde/resource_manager.hpp"
#include "manager/queue_processor.hpp"
#include "saturating.hpp"
#include "self_check.hpp"

namespace pallacorde {

// The texts and kind of safety test that tell a blocking request from an adaptive one.
struct ResourceManager::Core::SingleRequestTexts {
    // True for the adaptive form. It selects the capacity-first validation and the estimated
    // safety test in attempt_single, and it marks the waiter's verdict to be rechecked on every
    // wake.
    bool adaptive;
    // Event carrying the verdict of the first attempt. It is sent only when that attempt is not
    // Insufficient, that is, when there were enough units for safety to be judged.
    EventType check_event;
    std::string_view submitted;
    std::string_view unsafe;
    // Chosen when the very first attempt grants the request; granted_after is used for a grant on
    // any retry.
    std::string_view granted_now;
    std::string_view granted_after;
    // Used only on a retry that finds the request unsafe while the queue processor is not running.
    std::string_view denied;
    std::string_view timed_out;
};

// Measures the wait from now, using the configured default when no timeout is given. The
// saturating add keeps a very long timeout from wrapping round to a time in the past.
TimePoint ResourceManager::Core::deadline_after(std::optional<Duration> timeout) const {
    return saturating::add(Clock::now(), timeout.value_or(config_.default_request_timeout));
}

// ---- Safety inputs and attempts --------------------------------------------------------------------

bool ResourceManager::Core::validate_single_request(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                                    bool adaptive) const {
    // Throws for an unknown agent or resource type, a negative quantity, a quantity above the
    // type's total capacity, or one above the agent's claim. The returned flag says whether the
    // claim was checked, and attempt_single uses it to decide whether to recheck.
    const auto found = state_.find_pair_of(agent_id, resource_type);
    const Agent* agent = found.first;
    const Resource* resource = found.second;
    if (agent == nullptr) throw AgentNotFoundException(agent_id);
    if (resource == nullptr) throw ResourceNotFoundException(resource_type);
    require_non_negative(quantity);
    const auto check_capacity = [&] {
        const Units capacity = resource->total_capacity();
        if (capacity < quantity) throw ResourceCapacityExceededException(resource_type, quantity, capacity);
    };
    const auto check_claim = [&] {
        if (const auto maximum = AllocationState::exceeded_claim(*agent, resource_type, quantity)) {
            throw MaxClaimExceededException(agent_id, resource_type, quantity, *maximum);
        }
    };
    // The declared form always checks the claim, so it always returns true.
    if (!adaptive) {
        check_claim();
        check_capacity();
        return true;
    }
    // The adaptive form checks capacity first, and the claim only for agents in Static mode.
    check_capacity();
    // An agent in any mode other than Static returns false with no claim check, so its attempts
    // never recheck the claim either.
    if (demand_estimator_.get_agent_demand_mode(agent_id) != DemandMode::Static) return false;
    check_claim();
    return true;
}

// Runs one safety test and returns its outcome, its reason and whether it rested on declared
// maxima. For example, a claim checked at change count 5 is not rechecked while changes() still
// reads 5, but is rechecked once the count has moved to 6.
Attempt ResourceManager::Core::attempt_single(const SingleRequest& request) {
    const auto& [agent_id, resource_type, quantity, adaptive, claim_checked, checked_at] = request;
    // Nothing changed since the claim was checked: it still fits.
    const bool recheck_claim = claim_checked && state_.changes() != checked_at;
    if (!adaptive) return state_.attempt_declared(agent_id, resource_type, quantity, recheck_claim, observed());
    // The adaptive test always uses the configured default confidence level, not one chosen by the
    // caller.
    const double confidence = config_.adaptive.default_confidence_level;
    // With every agent in Static mode the adaptive test is the declared one with the agents listed in another
    // order, which changes no verdict and, since the requester is listed, not the reason of a safe one.
    if (demand_estimator_.every_mode_static()) {
        Attempt declared = state_.attempt_declared(agent_id, resource_type, quantity, recheck_claim, true);
        if (declared.outcome == AttemptOutcome::Safe) {
            // In expensive self-check builds the adaptive test is also run on a safe declared
            // verdict, to confirm that both agree on safety and reason.
            if constexpr (self_check::kExpensive) {
                const auto expected = safety_checker_.check_hypothetical_probabilistic(
                    state_.adaptive_safety_input(demand_estimator_, confidence), agent_id, resource_type, quantity,
                    confidence);
                self_check::expect(expected.is_safe && expected.reason == declared.reason,
                                   "the declared test differs from the adaptive one");
            }
            return declared;
        }
        // Any declared outcome other than Safe or Unsafe is returned as the declared test gave it;
        // only an Unsafe one goes on to the estimated test below.
        if (declared.outcome != AttemptOutcome::Unsafe) return declared;
    }
    // Reached by every adaptive request while some agent is not in Static mode, and otherwise by
    // an Unsafe declared verdict.
    return state_.attempt_estimated(demand_estimator_, agent_id, resource_type, quantity, recheck_claim, confidence);
}

const DenseLedger& ResourceManager::Core::current_ledger() {
    // Rows left stale by a registration are rebuilt only when a test needs them, and before a verdict is kept, so
    // that the epoch it is kept at is the one its polls read. (Rows up to date are not read through ledger(), whose
    // self-check compares them with the registries.)
    return state_.kept_ledger().stale() ? state_.ledger() : state_.kept_ledger();
}

// Used by retries. While the kept verdict still holds on the kept ledger, its outcome is returned
// without rerunning the test, with the reason and the last field left empty. Otherwise the test is
// rerun and its result kept against the ledger that is current at that moment.
Attempt ResourceManager::Core::attempt_unless_kept(KeptVerdict& verdict, const SingleRequest& request) {
    if (verdict.still_holds(state_.kept_ledger())) {
        if constexpr (self_check::kExpensive) {
            self_check::expect(attempt_single(request).outcome == verdict.outcome, "a kept verdict no longer holds");
        }
        return Attempt{verdict.outcome, {}, {}};
    }
    Attempt attempt = attempt_single(request);
    verdict.keep(attempt, current_ledger());
    return attempt;
}

// Returns the agent's new level for the resource type. Kept verdicts are told of the grant only
// when any exist, so with no waiters the grant skips that bookkeeping.
Units ResourceManager::Core::allocate(AgentId agent_id, ResourceTypeId resource_type, Units quantity) {
    const Units level = state_.allocate(agent_id, resource_type, quantity);
    note_snapshot_change(agent_id, std::span(&resource_type, 1));
    if (verdicts_.any_kept()) verdicts_.note_grant(state_.kept_ledger(), resource_type);
    return level;
}

// Allocates the request's units and records whether the resulting state is known to be safe, which
// depends on the test that approved it.
Units ResourceManager::Core::grant_single(const SingleRequest& request, bool on_declared) {
    const Units level = allocate(request.agent_id, request.resource_type, request.quantity);
    // Found safe on the declared maxima, the state after it is safe; a grant on estimates may not be.
    state_.set_known_safe(on_declared);
    return level;
}

// ---- Blocking and adaptive requests ----------------------------------------------------------------

RequestStatus ResourceManager::Core::request_resources(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                                       std::optional<Duration> timeout) {
    // The declared form: the claim is checked before capacity, and safety is judged on declared
    // maxima.
    static constexpr SingleRequestTexts texts{false,
                                              EventType::SafetyCheckPerformed,
                                              "Request submitted",
                                              "Would create unsafe state",
                                              "Granted immediately",
                                              "Granted after waiting",
                                              "Unsafe state and no processor running",
                                              "Request timed out"};
    return request_single(texts, "request_resources", agent_id, resource_type, quantity, timeout);
}

RequestStatus ResourceManager::Core::request_resources_adaptive(AgentId agent_id, ResourceTypeId resource_type,
                                                                Units quantity, std::optional<Duration> timeout) {
    // Shares the whole flow of request_resources and differs only in these texts, the event kind
    // and the adaptive flag.
    static constexpr SingleRequestTexts texts{true,
                                              EventType::ProbabilisticSafetyCheck,
                                              "Adaptive request submitted",
                                              "Adaptive: would create unsafe state",
                                              "Adaptive request granted immediately",
                                              "Adaptive request granted after waiting",
                                              "Adaptive: unsafe state and no processor running",
                                              "Adaptive request timed out"};
    return request_single(texts, "request_resources_adaptive", agent_id, resource_type, quantity, timeout);
}

RequestStatus ResourceManager::Core::request_single(const SingleRequestTexts& texts, const char* operation,
                                                    AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                                    std::optional<Duration> timeout) {
    // Checked before any lock is taken. Validation then holds only the read lock; the request is
    // tested later under the exclusive lock.
    refuse_under_lock(operation);
    // The claim flag and the change count are filled in under the lock below.
    SingleRequest request{agent_id, resource_type, quantity, texts.adaptive, false, 0};
    std::uint64_t removals = 0;
    {
        RegistryReadLock lock(mutex_);
        request.claim_checked = validate_single_request(agent_id, resource_type, quantity, texts.adaptive);
        // The change count and the removal count are read under the same lock as the validation,
        // so later steps can compare against the state as validated.
        request.checked_at = state_.changes();
        removals = agents_removed_.load();
    }
    return run_single_request(texts, request, removals, timeout);
}

// Submits the request, then loops. The first attempt either grants, or lists a waiter with its
// verdict kept and starts the deadline. Each retry reuses the kept verdict while it holds, grants,
// denies when unsafe with no processor running, or waits for a wake until the deadline passes.
RequestStatus ResourceManager::Core::run_single_request(const SingleRequestTexts& texts, const SingleRequest& request,
                                                        std::uint64_t removals, std::optional<Duration> timeout) {
    const auto& [agent_id, resource_type, quantity, adaptive, claim_checked, checked_at] = request;
    // The monitor of the request's events up to its first wait, and after each wait.
    MonitorSlot::InUse monitor;
    emit_event(monitor, EventType::RequestSubmitted, texts.submitted, agent_id, resource_type, std::nullopt, quantity);
    // Demand is recorded before any attempt, so it also counts requests that end denied or timed
    // out.
    demand_estimator_.record_request(agent_id, resource_type, quantity);
    drop_demand_if_deregistered(agent_id, removals);

    // Made when the first attempt does not grant the request, listed before the lock is released so that every
    // later change can reach it.
    std::shared_ptr<Waiter> waiter;
    std::optional<WaitingRequests::Listed> listed;
    TimePoint deadline{};
    // The first attempt is made whatever the timeout, and the first retry follows it at once.
    for (bool first = true; first || Clock::now() < deadline; first = false) {
        RegistryLock lock(mutex_);
        // The first attempt always runs the full test; later ones go through the waiter's kept
        // verdict.
        const Attempt attempt = first ? attempt_single(request) : attempt_unless_kept(waiter->verdict, request);
        const AttemptOutcome outcome = attempt.outcome;
        // The request is denied with no denial event.
        if (outcome == AttemptOutcome::Vanished) return RequestStatus::Denied;
        if (first && outcome != AttemptOutcome::Insufficient) {
            // Delivered under the lock: the verdict describes exactly the state it was reached on.
            emit_under_lock(monitor, texts.check_event, attempt.reason.text(), agent_id, resource_type, quantity,
                            outcome == AttemptOutcome::Safe);
        }
        if (outcome == AttemptOutcome::Safe) {
            const Units level = grant_single(request, attempt.on_declared);
            // Read while the lock is still held, so it matches the state the grant was made on.
            const std::uint64_t removals_at_grant = agents_removed_.load();
            lock.unlock();
            // The allocation level is recorded after unlocking, so the estimator is not called
            // under the registry lock.
            demand_estimator_.record_allocation_level(agent_id, resource_type, level);
            drop_demand_if_deregistered(agent_id, removals_at_grant);
            emit_event(monitor, EventType::RequestGranted, first ? texts.granted_now : texts.granted_after, agent_id,
                       resource_type, std::nullopt, quantity);
            return RequestStatus::Granted;
        }
        // An unsafe first attempt waits here even with no processor running; denial for that
        // reason comes only on a retry.
        if (first) {
            waiter = new_waiter();
            KeptVerdict& verdict = waiter->verdict;
            verdict.resource_type = resource_type;
            verdict.agent_id = agent_id;
            verdict.quantity = quantity;
            verdict.claim_checked = claim_checked;
            // An adaptive waiter is marked to be rechecked on every wake, as a batch waiter is.
            verdict.always_recheck = adaptive;
            verdict.keep(attempt, current_ledger());
            listed.emplace(waiting_, *waiter);
            if (outcome == AttemptOutcome::Unsafe) {
                emit_under_lock(monitor, EventType::UnsafeStateDetected, texts.unsafe, agent_id, resource_type);
            }
            lock.unlock();
            // The deadline counts from after the first attempt. With a zero timeout it has already
            // passed when the loop condition is next checked, so the request times out without
            // waiting.
            deadline = deadline_after(timeout);
            continue;
        }
        // A retry that finds the request unsafe is denied only when no processor is running;
        // otherwise it keeps waiting.
        if (outcome == AttemptOutcome::Unsafe && !processor_.is_running()) {
            lock.unlock();
            emit_event(monitor, EventType::RequestDenied, texts.denied, agent_id, resource_type, std::nullopt,
                       quantity);
            return RequestStatus::Denied;
        }
        waiting_.settle(*waiter, state_.kept_ledger());
        lock.unlock();
        // The slot is let go before each wait, so it is not held while the request sleeps.
        monitor.release();
        // A false result from the wait ends the loop, and the request is reported as timed out.
        if (!wait_for_attempt(*waiter, deadline)) break;
    }
    emit_event(monitor, EventType::RequestTimedOut, texts.timed_out, agent_id, resource_type, std::nullopt, quantity);
    return RequestStatus::TimedOut;
}

// ---- Batch requests --------------------------------------------------------------------------------

RequestStatus ResourceManager::Core::request_resources_batch(AgentId agent_id, const ResourceUnits& requests,
                                                             std::optional<Duration> timeout) {
    // Throws for an unknown agent or resource type and for any negative quantity. Quantities are
    // checked after the read lock is released, since that check reads no registry state.
    refuse_under_lock("request_resources_batch");
    {
        RegistryReadLock lock(mutex_);
        if (state_.find_agent(agent_id) == nullptr) throw AgentNotFoundException(agent_id);
        for (const auto& [resource_type, quantity] : requests) {
            if (state_.find_resource(resource_type) == nullptr) throw ResourceNotFoundException(resource_type);
        }
    }
    for (const auto& [resource_type, quantity] : requests) require_non_negative(quantity);

    // Unlike a single request, the deadline is set before the first attempt, so time spent on that
    // attempt counts against the timeout.
    const TimePoint deadline = deadline_after(timeout);
    std::shared_ptr<Waiter> waiter;
    std::optional<WaitingRequests::Listed> listed;
    // The first attempt is made whatever the timeout: a zero timeout means not waiting, not not trying.
    for (bool first = true; first || Clock::now() < deadline; first = false) {
        RegistryLock lock(mutex_);
        // An agent deregistered while the batch waits ends it as denied.
        if (state_.find_agent(agent_id) == nullptr) return RequestStatus::Denied;
        // The batch is granted whole or not at all. While any type lacks units it waits; safety is
        // judged only once every quantity fits.
        if (state_.batch_available(requests)) {
            if (state_.batch_safe(agent_id, requests)) {
                // Each allocation goes through allocate, so snapshot changes and kept verdicts are
                // noted for each resource type.
                for (const auto& [resource_type, quantity] : requests) allocate(agent_id, resource_type, quantity);
                state_.set_known_safe(true);  // the combined grant was found safe on the declared maxima
                lock.unlock();
                emit_event(EventType::RequestGranted, "Batch granted", agent_id);
                return RequestStatus::Granted;
            }
            // An unsafe batch with no processor running is denied even on the first attempt,
            // unlike a single request.
            if (!processor_.is_running()) {
                lock.unlock();
                emit_event(EventType::RequestDenied, "Batch unsafe and no processor running", agent_id);
                return RequestStatus::Denied;
            }
        }
        // The waiter is made once, on the first attempt that does not grant, and is reused across
        // retries.
        if (!waiter) {
            // A batch keeps no verdict: every release wakes it.
            waiter = new_waiter();
            waiter->verdict.always_recheck = true;
            listed.emplace(waiting_, *waiter);
        }
        waiting_.settle(*waiter, state_.kept_ledger());
        lock.unlock();
        if (!wait_for_attempt(*waiter, deadline)) break;
    }
    emit_event(EventType::RequestTimedOut, "Batch request timed out", agent_id);
    return RequestStatus::TimedOut;
}

// ---- Asynchronous and callback requests ------------------------------------------------------------

std::shared_ptr<Waiter> ResourceManager::Core::new_waiter() {
    // On a thread that is running an asynchronous request, the waiter is also registered with that
    // request's control state.
    auto waiter = std::make_shared<Waiter>();
    if (AsyncRequestControl::State* request = AsyncRequestControl::State::current()) request->follow(waiter);
    return waiter;
}

AsyncRequest ResourceManager::Core::start_async_request(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                                        std::optional<Duration> timeout) {
    // Checked on the calling thread. The started task then makes a blocking request_resources
    // call, which checks again on its own thread.
    refuse_under_lock("request_resources_async");
    // The task captures this, so the core must outlive the task.
    return async_requests_.start([this, agent_id, resource_type, quantity, timeout] {
        return request_resources(agent_id, resource_type, quantity, timeout);
    });
}

RequestId ResourceManager::Core::request_resources_callback(AgentId agent_id, ResourceTypeId resource_type,
                                                            Units quantity, RequestCallback callback,
                                                            std::optional<Duration> timeout) {
    refuse_under_lock("request_resources_callback");
    // Only the quantity is checked here. An unknown agent throws nothing and leaves the request's
    // priority at its default.
    require_non_negative(quantity);
    ResourceRequest request;
    {
        RegistryReadLock lock(mutex_);
        if (const Agent* agent = state_.find_agent(agent_id)) request.priority = agent->priority();
    }
    request.agent_id = agent_id;
    request.resource_type = resource_type;
    request.quantity = quantity;
    request.timeout = timeout;
    request.callback = std::move(callback);
    // The queue assigns the id, and only then is the processor told that a request is queued.
    const RequestId id = request_queue_.enqueue(std::move(request));
    processor_.note_queued();
    return id;
}

// ---- Demand modes and probabilistic checks ---------------------------------------------------------

void ResourceManager::Core::set_agent_demand_mode(AgentId agent_id, DemandMode mode) {
    // The mode is changed before the event is emitted, so listeners see the new mode already in
    // effect.
    demand_estimator_.set_agent_demand_mode(agent_id, mode);
    emit_event(EventType::AdaptiveDemandModeChanged,
               std::string("Demand mode changed to ").append(demand_mode_name(mode)), agent_id);
}

ProbabilisticSafetyResult ResourceManager::Core::check_safety_probabilistic(double confidence_level) const {
    refuse_under_lock("check_safety_probabilistic");
    // The read lock is held while the input is built and the check runs, so the result describes
    // one consistent state.
    RegistryReadLock lock(mutex_);
    return safety_checker_.check_safety_probabilistic(state_.adaptive_safety_input(demand_estimator_, confidence_level),
                                                      confidence_level);
}

ProbabilisticSafetyResult ResourceManager::Core::check_safety_probabilistic() const {
    // Uses the configured default confidence level.
    return check_safety_probabilistic(config_.adaptive.default_confidence_level);
}

// ---- The public operations, each forwarded to the core ------------------------------------------

RequestStatus ResourceManager::request_resources(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                                 std::optional<Duration> timeout) {
    return core_->request_resources(agent_id, resource_type, quantity, timeout);
}

RequestStatus ResourceManager::request_resources_adaptive(AgentId agent_id, ResourceTypeId resource_type,
                                                          Units quantity, std::optional<Duration> timeout) {
    return core_->request_resources_adaptive(agent_id, resource_type, quantity, timeout);
}

RequestStatus ResourceManager::request_resources_batch(AgentId agent_id, const ResourceUnits& requests,
                                                       std::optional<Duration> timeout) {
    return core_->request_resources_batch(agent_id, requests, timeout);
}

std::future<RequestStatus> ResourceManager::request_resources_async(AgentId agent_id, ResourceTypeId resource_type,
                                                                    Units quantity, std::optional<Duration> timeout) {
    // Returns only the future; the rest of the AsyncRequest is dropped.
    return core_->start_async_request(agent_id, resource_type, quantity, timeout).future;
}

AsyncRequest ResourceManager::start_async_request(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                                  std::optional<Duration> timeout) {
    return core_->start_async_request(agent_id, resource_type, quantity, timeout);
}

RequestId ResourceManager::request_resources_callback(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                                      RequestCallback callback, std::optional<Duration> timeout) {
    return core_->request_resources_callback(agent_id, resource_type, quantity, std::move(callback), timeout);
}

void ResourceManager::set_agent_demand_mode(AgentId agent_id, DemandMode mode) {
    core_->set_agent_demand_mode(agent_id, mode);
}

ProbabilisticSafetyResult ResourceManager::check_safety_probabilistic(double confidence_level) const {
    return core_->check_safety_probabilistic(confidence_level);
}

ProbabilisticSafetyResult ResourceManager::check_safety_probabilistic() const {
    return core_->check_safety_probabilistic();
}

}  // namespace pallacorde
