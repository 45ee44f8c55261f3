// ResourceManager: the request forms (blocking, adaptive, batch, asynchronous, callback), the safety
// inputs they are judged on, demand modes and probabilistic checks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <utility>

#include "allocation_state.hpp"
#include "dense_ledger.hpp"
#include "kept_verdicts.hpp"
#include "pallacorde/exceptions.hpp"
#include "pallacorde/resource_manager.hpp"
#include "queue_processor.hpp"
#include "saturating.hpp"

namespace pallacorde {

// The texts and kind of safety test that tell a blocking request from an adaptive one.
struct ResourceManager::SingleRequestTexts {
    // Selects the estimated test: validate_single_request and attempt_single branch on it, the
    // waiter's kept verdict is always rechecked when it is set, and every grant made after waiting
    // passes it to grant_single.
    bool adaptive;
    // Event type used to report the verdict of the first attempt, emitted unless that attempt
    // found too few units.
    EventType check_event;
    // Event messages for each way a single request can end, chosen by run_single_request as the
    // request proceeds.
    const char* submitted;
    const char* unsafe;
    const char* granted_now;
    const char* granted_after;
    const char* denied;
    const char* timed_out;
};

namespace {

// Runs its action when the thread that set it exits, after everything the thread's initial function did.
struct RunAtThreadExit {
    // Empty by default, so a thread that never sets it runs nothing at exit.
    std::function<void()> action;
    // Because the instance is thread_local, this destructor runs once per thread, at that thread's
    // exit.
    ~RunAtThreadExit() {
        if (action) action();
    }
};

// Each thread has its own copy; only threads started by request_resources_async assign it an
// action.
thread_local RunAtThreadExit at_async_thread_exit;

// Maps a demand mode to the text used in the mode-change event.
const char* demand_mode_name(DemandMode mode) {
    switch (mode) {
        case DemandMode::Static:
            return "Static";
        case DemandMode::Adaptive:
            return "Adaptive";
        case DemandMode::Hybrid:
            return "Hybrid";
    }
    // Reached only for a value outside the three named modes, such as an integer cast to
    // DemandMode.
    return "Unknown";
}

}  // namespace

// A missing timeout falls back to the configured default; the sum goes through saturating::add
// rather than plain addition.
TimePoint ResourceManager::deadline_after(std::optional<Duration> timeout) const {
    return saturating::add(Clock::now(), timeout.value_or(config_.default_request_timeout));
}

// ---- Safety inputs and attempts --------------------------------------------------------------------

bool ResourceManager::validate_single_request(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                              bool adaptive) const {
    // Throws for an unknown agent or resource and for a negative quantity. The result becomes
    // claim_checked: true when the maximum-claim rule was enforced here, false when it was
    // skipped.
    const Agent* agent = state_->find_agent(agent_id);
    if (agent == nullptr) throw AgentNotFoundException(agent_id);
    const Resource* resource = state_->find_resource(resource_type);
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
    // Blocking form: claim before capacity, so a quantity over both limits reports
    // MaxClaimExceeded.
    if (!adaptive) {
        check_claim();
        check_capacity();
        return true;
    }
    // The adaptive form checks capacity first, and the claim only for agents in Static mode.
    check_capacity();
    // Agents in Adaptive or Hybrid mode skip the claim test, and false tells later steps it was
    // not made.
    if (demand_estimator_.get_agent_demand_mode(agent_id) != DemandMode::Static) return false;
    check_claim();
    return true;
}

Attempt ResourceManager::attempt_single(AgentId agent_id, ResourceTypeId resource_type, Units quantity, bool adaptive,
                                        bool claim_checked) {
    // Blocking requests always use the declared test, passing observed() as its last argument.
    if (!adaptive) return state_->attempt_declared(agent_id, resource_type, quantity, claim_checked, observed());
    const double confidence = config_.adaptive.default_confidence_level;
    // With every agent in Static mode the adaptive test is the declared one with the agents listed in another
    // order, which changes no verdict and, since the requester is listed, not the reason of a safe one.
    if (demand_estimator_.every_mode_static()) {
        Attempt declared = state_->attempt_declared(agent_id, resource_type, quantity, claim_checked, true);
        if (declared.outcome == AttemptOutcome::Safe) {
#ifndef NDEBUG
            // Debug builds rerun the probabilistic check on the same state and abort if its
            // verdict or reason disagrees.
            const auto expected = safety_checker_.check_hypothetical_probabilistic(
                state_->adaptive_safety_input(demand_estimator_, confidence), agent_id, resource_type, quantity,
                confidence);
            if (!expected.is_safe || expected.reason != declared.reason) {
                std::fprintf(stderr, "ResourceManager: the declared test differs from the adaptive one\n");
                std::abort();
            }
#endif
            return declared;
        }
        if (declared.outcome != AttemptOutcome::Unsafe) return declared;
    }
    return state_->attempt_estimated(demand_estimator_, agent_id, resource_type, quantity, claim_checked, confidence);
}

const DenseLedger& ResourceManager::current_ledger() {
    // Rows left stale by a registration are rebuilt only when a test needs them. A verdict short of units makes no
    // test, and kept on stale rows it would never hold: every change would wake its request, every poll attempt.
    // (Rows up to date are not read through ledger(), whose debug check compares them with the registries.)
    return state_->kept_ledger().stale() ? state_->ledger() : state_->kept_ledger();
}

// Returns the kept outcome without testing while verdict.still_holds on the kept ledger; otherwise
// it attempts again and keeps the new result against current_ledger(), so the next wake can skip
// the test if nothing relevant changed.
AttemptOutcome ResourceManager::attempt_unless_kept(KeptVerdict& verdict, AgentId agent_id,
                                                    ResourceTypeId resource_type, Units quantity, bool adaptive,
                                                    bool claim_checked) {
    if (verdict.still_holds(state_->kept_ledger())) {
#ifndef NDEBUG
        // Debug builds confirm that a verdict taken as still holding matches a fresh attempt,
        // aborting otherwise.
        if (attempt_single(agent_id, resource_type, quantity, adaptive, claim_checked).outcome != verdict.outcome) {
            std::fprintf(stderr, "ResourceManager: a kept verdict no longer holds\n");
            std::abort();
        }
#endif
        return verdict.outcome;
    }
    const Attempt attempt = attempt_single(agent_id, resource_type, quantity, adaptive, claim_checked);
    verdict.keep(attempt, current_ledger());
    return attempt.outcome;
}

// Order matters: allocate in the state, then note the snapshot change for this one resource type,
// then tell the kept verdicts a grant happened on the ledger that now includes it.
Units ResourceManager::allocate(AgentId agent_id, ResourceTypeId resource_type, Units quantity) {
    const Units level = state_->allocate(agent_id, resource_type, quantity);
    note_snapshot_change(agent_id, std::span(&resource_type, 1));
    verdicts_->note_grant(state_->kept_ledger(), resource_type);
    return level;
}

// The adaptive argument means the grant rests on estimates, so the state is marked known safe only
// when it is false.
Units ResourceManager::grant_single(AgentId agent_id, ResourceTypeId resource_type, Units quantity, bool adaptive) {
    const Units level = allocate(agent_id, resource_type, quantity);
    // Found safe on the declared maxima, the state after it is safe; a grant on estimates may not be.
    state_->set_known_safe(!adaptive);
    return level;
}

// ---- Blocking and adaptive requests ----------------------------------------------------------------

RequestStatus ResourceManager::request_resources(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                                 std::optional<Duration> timeout) {
    refuse_under_lock("request_resources");
    bool claim_checked = false;
    std::uint64_t removals = 0;
    {
        // Validation runs under a read lock. The removal count read with it is later passed to
        // drop_demand_if_deregistered.
        RegistryReadLock lock(mutex_);
        claim_checked = validate_single_request(agent_id, resource_type, quantity, false);
        removals = agents_removed_.load();
    }
    static constexpr SingleRequestTexts texts{false,
                                              EventType::SafetyCheckPerformed,
                                              "Request submitted",
                                              "Would create unsafe state",
                                              "Granted immediately",
                                              "Granted after waiting",
                                              "Unsafe state and no processor running",
                                              "Request timed out"};
    return run_single_request(texts, agent_id, resource_type, quantity, claim_checked, removals, timeout);
}

RequestStatus ResourceManager::request_resources_adaptive(AgentId agent_id, ResourceTypeId resource_type,
                                                          Units quantity, std::optional<Duration> timeout) {
    refuse_under_lock("request_resources_adaptive");
    bool claim_checked = false;
    std::uint64_t removals = 0;
    {
        RegistryReadLock lock(mutex_);
        claim_checked = validate_single_request(agent_id, resource_type, quantity, true);
        removals = agents_removed_.load();
    }
    static constexpr SingleRequestTexts texts{true,
                                              EventType::ProbabilisticSafetyCheck,
                                              "Adaptive request submitted",
                                              "Adaptive: would create unsafe state",
                                              "Adaptive request granted immediately",
                                              "Adaptive request granted after waiting",
                                              "Adaptive: unsafe state and no processor running",
                                              "Adaptive request timed out"};
    return run_single_request(texts, agent_id, resource_type, quantity, claim_checked, removals, timeout);
}

// Flow: record the request, make one attempt under the write lock, and either grant it, end it or
// list a waiter. Then loop until the deadline, retesting only when the kept verdict no longer
// holds. Events for the outcome are emitted after the lock is released, except those reporting a
// verdict.
RequestStatus ResourceManager::run_single_request(const SingleRequestTexts& texts, AgentId agent_id,
                                                  ResourceTypeId resource_type, Units quantity, bool claim_checked,
                                                  std::uint64_t removals, std::optional<Duration> timeout) {
    emit_event(EventType::RequestSubmitted, texts.submitted, agent_id, resource_type, std::nullopt, quantity);
    demand_estimator_.record_request(agent_id, resource_type, quantity);
    drop_demand_if_deregistered(agent_id, removals);

    // After the grant, with the lock released.
    const auto granted = [&](Units level, std::uint64_t removals_at_grant, const char* message) {
        demand_estimator_.record_allocation_level(agent_id, resource_type, level);
        drop_demand_if_deregistered(agent_id, removals_at_grant);
        emit_event(EventType::RequestGranted, message, agent_id, resource_type, std::nullopt, quantity);
        return RequestStatus::Granted;
    };

    // Made when the first attempt does not grant the request, listed before the lock is released so that every
    // later change can reach it.
    std::shared_ptr<Waiter> waiter;
    std::optional<WaitingRequests::Listed> listed;
    {
        RegistryLock lock(mutex_);
        const Attempt first = attempt_single(agent_id, resource_type, quantity, texts.adaptive, claim_checked);
        // An agent removed since validation ends the request as Denied, with no event.
        if (first.outcome == AttemptOutcome::Vanished) return RequestStatus::Denied;
        if (first.outcome != AttemptOutcome::Safe) {
            waiter = std::make_shared<Waiter>();
            KeptVerdict& verdict = waiter->verdict;
            verdict.resource_type = resource_type;
            verdict.agent_id = agent_id;
            verdict.quantity = quantity;
            verdict.claim_checked = claim_checked;
            // An adaptive verdict sets always_recheck, while a blocking one may be reused until
            // its ledger rows change.
            verdict.always_recheck = texts.adaptive;
            verdict.keep(first, current_ledger());
            listed.emplace(*waiting_, *waiter);
        }
        // An Insufficient result makes no safety test, so there is no verdict to report.
        if (first.outcome != AttemptOutcome::Insufficient) {
            // Delivered under the lock: the verdict describes exactly the state it was reached on.
            emit_under_lock(texts.check_event, first.reason.text(), agent_id, resource_type, quantity,
                            first.outcome == AttemptOutcome::Safe);
        }
        if (first.outcome == AttemptOutcome::Safe) {
            // Passes !first.on_declared, so an adaptive request whose first attempt passed on
            // declared maxima still marks the state known safe.
            const Units level = grant_single(agent_id, resource_type, quantity, !first.on_declared);
            const std::uint64_t removals_at_grant = agents_removed_.load();
            lock.unlock();
            return granted(level, removals_at_grant, texts.granted_now);
        }
        // Unsafe is reported but not final: the request goes on to wait, since a release may make
        // it safe.
        if (first.outcome == AttemptOutcome::Unsafe) {
            emit_under_lock(EventType::UnsafeStateDetected, texts.unsafe, agent_id, resource_type);
        }
    }

    // The deadline is computed only after the first attempt. With a zero timeout, Clock::now() is
    // already at or past it, so the loop does not run and the request times out. Any path reaching
    // here has a waiter, because Safe and Vanished returned above.
    const TimePoint deadline = deadline_after(timeout);
    while (Clock::now() < deadline) {
        RegistryLock lock(mutex_);
        const AttemptOutcome outcome =
            attempt_unless_kept(waiter->verdict, agent_id, resource_type, quantity, texts.adaptive, claim_checked);
        if (outcome == AttemptOutcome::Vanished) return RequestStatus::Denied;
        if (outcome == AttemptOutcome::Safe) {
            // Passes texts.adaptive rather than the attempt's basis, so an adaptive grant made
            // after waiting never marks the state known safe.
            const Units level = grant_single(agent_id, resource_type, quantity, texts.adaptive);
            const std::uint64_t removals_at_grant = agents_removed_.load();
            lock.unlock();
            return granted(level, removals_at_grant, texts.granted_after);
        }
        // Only Unsafe with no queue processor running is denied outright; Insufficient keeps
        // waiting until the deadline.
        if (outcome == AttemptOutcome::Unsafe && !processor_->is_running()) {
            lock.unlock();
            emit_event(EventType::RequestDenied, texts.denied, agent_id, resource_type, std::nullopt, quantity);
            return RequestStatus::Denied;
        }
        // Settled while the lock is held, against the same kept ledger the verdict was read from,
        // before this thread sleeps in wait_for_attempt.
        waiting_->settle(*waiter, state_->kept_ledger());
        lock.unlock();
        // A false result from wait_for_attempt ends the loop and reports a timeout.
        if (!wait_for_attempt(*waiter, deadline)) break;
    }
    emit_event(EventType::RequestTimedOut, texts.timed_out, agent_id, resource_type, std::nullopt, quantity);
    return RequestStatus::TimedOut;
}

// ---- Batch requests --------------------------------------------------------------------------------

RequestStatus ResourceManager::request_resources_batch(AgentId agent_id, const ResourceUnits& requests,
                                                       std::optional<Duration> timeout) {
    // Checks only that the agent and each resource exist and that quantities are non-negative;
    // capacity and claims are left to batch_available and batch_safe.
    refuse_under_lock("request_resources_batch");
    {
        RegistryReadLock lock(mutex_);
        if (state_->find_agent(agent_id) == nullptr) throw AgentNotFoundException(agent_id);
        for (const auto& [resource_type, quantity] : requests) {
            if (state_->find_resource(resource_type) == nullptr) throw ResourceNotFoundException(resource_type);
        }
    }
    for (const auto& [resource_type, quantity] : requests) require_non_negative(quantity);

    const TimePoint deadline = deadline_after(timeout);
    std::shared_ptr<Waiter> waiter;
    std::optional<WaitingRequests::Listed> listed;
    // The first attempt is made whatever the timeout: a zero timeout means not waiting, not not trying.
    for (bool first = true; first || Clock::now() < deadline; first = false) {
        RegistryLock lock(mutex_);
        // The agent may have been removed while this thread waited, which denies the batch.
        if (state_->find_agent(agent_id) == nullptr) return RequestStatus::Denied;
        // All-or-nothing: every item is allocated under one hold of the lock, or none is. For
        // requests {A:2, B:3}, both allocate calls run before anything else can change the state.
        if (state_->batch_available(requests)) {
            if (state_->batch_safe(agent_id, requests)) {
                for (const auto& [resource_type, quantity] : requests) allocate(agent_id, resource_type, quantity);
                state_->set_known_safe(true);  // the combined grant was found safe on the declared maxima
                lock.unlock();
                emit_event(EventType::RequestGranted, "Batch granted", agent_id);
                return RequestStatus::Granted;
            }
            // Unsafe with no processor running is denied. While a processor runs, the batch waits
            // like an unavailable one.
            if (!processor_->is_running()) {
                lock.unlock();
                emit_event(EventType::RequestDenied, "Batch unsafe and no processor running", agent_id);
                return RequestStatus::Denied;
            }
        }
        // The waiter is made and listed once, on the first pass that does not grant, and reused on
        // every later pass.
        if (!waiter) {
            // A batch keeps no verdict: every release wakes it.
            waiter = std::make_shared<Waiter>();
            waiter->verdict.always_recheck = true;
            listed.emplace(*waiting_, *waiter);
        }
        waiting_->settle(*waiter, state_->kept_ledger());
        lock.unlock();
        if (!wait_for_attempt(*waiter, deadline)) break;
    }
    emit_event(EventType::RequestTimedOut, "Batch request timed out", agent_id);
    return RequestStatus::TimedOut;
}

// ---- Asynchronous and callback requests ------------------------------------------------------------

std::future<RequestStatus> ResourceManager::request_resources_async(AgentId agent_id, ResourceTypeId resource_type,
                                                                    Units quantity, std::optional<Duration> timeout) {
    // The in-flight count rises before the thread is launched, so a concurrent wait for async
    // requests cannot miss this one.
    refuse_under_lock("request_resources_async");
    {
        ExclusiveLock<Mutex> lock(async_mutex_);
        ++async_in_flight_;
    }
    try {
        // std::launch::async runs the request on a new thread, and any exception request_resources
        // throws is stored in the future.
        return std::async(std::launch::async, [this, agent_id, resource_type, quantity, timeout] {
            // The request stops counting as in flight when its thread exits, which is after std::async has
            // stored the outcome: once the destructor's wait is over, every future it waited for is ready.
            at_async_thread_exit.action = [this] { end_async_request(); };
            mark_async_request_thread();
            return request_resources(agent_id, resource_type, quantity, timeout);
        });
    } catch (...) {
        // If std::async throws, for example when no thread can be started, the count is lowered
        // here instead, because no thread exit will do it.
        end_async_request();
        throw;
    }
}

// Only the quantity is validated here. The agent's priority is copied if the agent is found;
// otherwise the request keeps ResourceRequest's default priority, and existence is left to the
// queue processor.
RequestId ResourceManager::request_resources_callback(AgentId agent_id, ResourceTypeId resource_type, Units quantity,
                                                      RequestCallback callback, std::optional<Duration> timeout) {
    refuse_under_lock("request_resources_callback");
    require_non_negative(quantity);
    ResourceRequest request;
    {
        RegistryReadLock lock(mutex_);
        if (const Agent* agent = state_->find_agent(agent_id)) request.priority = agent->priority();
    }
    request.agent_id = agent_id;
    request.resource_type = resource_type;
    request.quantity = quantity;
    request.timeout = timeout;
    request.callback = std::move(callback);
    // The request is enqueued before note_queued, so the processor can find it when notified.
    const RequestId id = request_queue_.enqueue(std::move(request));
    processor_->note_queued();
    return id;
}

// ---- Demand modes and probabilistic checks ---------------------------------------------------------

void ResourceManager::set_agent_demand_mode(AgentId agent_id, DemandMode mode) {
    // Takes no registry lock; the mode is changed first, then the event reports the new mode by
    // name.
    demand_estimator_.set_agent_demand_mode(agent_id, mode);
    emit_event(EventType::AdaptiveDemandModeChanged, std::string("Demand mode changed to ") + demand_mode_name(mode),
               agent_id);
}

// The adaptive safety input is built with the same confidence level the check uses, under a read
// lock so the state cannot change between the two.
ProbabilisticSafetyResult ResourceManager::check_safety_probabilistic(double confidence_level) const {
    refuse_under_lock("check_safety_probabilistic");
    RegistryReadLock lock(mutex_);
    return safety_checker_.check_safety_probabilistic(
        state_->adaptive_safety_input(demand_estimator_, confidence_level), confidence_level);
}

// Same check, using the configured default confidence level.
ProbabilisticSafetyResult ResourceManager::check_safety_probabilistic() const {
    return check_safety_probabilistic(config_.adaptive.default_confidence_level);
}

}  // namespace pallacorde
