// ResourceManager: lifecycle, events, registries, releases, observation and queue processing.
// The request forms live in resource_manager_requests.cpp.
#include "pallacorde/resource_manager.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <utility>

#include "dense_ledger.hpp"
#include "event_delivery.hpp"
#include "pallacorde/exceptions.hpp"
#include "saturating.hpp"
#include "units.hpp"

namespace pallacorde {

namespace {

// The run (counted by start) that the current queue-processing thread serves; 0 on other threads.
thread_local std::uint64_t processing_run = 0;

// The manager whose asynchronous request the current thread runs; null on other threads.
thread_local const ResourceManager* async_request_owner = nullptr;

// Runs a step of the queue-processing thread that calls a policy, a monitor or a request callback: whatever they
// throw is dropped there, so that the thread keeps serving.
template <typename Step>
void dropping_exceptions(Step&& step) noexcept {
    try {
        step();
    } catch (...) {
    }
}

// A copy of the registry's entry for `id`, absent when there is none.
template <typename Registry>
std::optional<typename Registry::mapped_type> copy_of(const Registry& registry, typename Registry::key_type id) {
    const auto it = registry.find(id);
    if (it == registry.end()) return std::nullopt;
    return it->second;
}

// Copies of the values of a registry, in the order the map yields them.
template <typename Registry>
std::vector<typename Registry::mapped_type> copy_values(const Registry& registry) {
    std::vector<typename Registry::mapped_type> values;
    values.reserve(registry.size());
    for (const auto& [id, value] : registry) values.push_back(value);
    return values;
}

}  // namespace

ResourceManager::ResourceManager(Config config)
    : config_(std::move(config)),
      ledger_(std::make_unique<DenseLedger>()),
      request_queue_(config_.max_queue_size),
      policy_(std::make_shared<FifoPolicy>()),
      demand_estimator_(config_.adaptive) {
    if (config_.progress.enabled) progress_tracker_ = std::make_unique<ProgressTracker>(config_.progress);
    if (config_.delegation.enabled) delegation_tracker_ = std::make_unique<DelegationTracker>(config_.delegation);
}

// Destruction on one of the manager's own threads cannot be made safe: that thread would have to join itself,
// or wait for its own request to end, and would go on running in freed memory afterwards. It is refused loudly
// (a message on standard error, then abort) instead of deadlocking or corrupting memory; an owner that may let
// go of the manager on such a thread hands it to another thread to be destroyed.
ResourceManager::~ResourceManager() {
    if (on_own_thread()) {
        std::fputs("pallacorde: a ResourceManager was destroyed on one of its own threads\n", stderr);
        std::abort();
    }
    stop();
    // Joins a stall-check thread that was stopped from its own callbacks and may still run the stall callback.
    if (progress_tracker_) progress_tracker_->stop();
    std::thread finished;
    {
        std::lock_guard lifecycle(lifecycle_mutex_);
        finished = take_processor_unless_current();
    }
    if (finished.joinable()) finished.join();
    std::unique_lock lock(async_mutex_);
    async_cv_.wait(lock, [this] { return async_in_flight_ == 0; });
}

// ---- Lifecycle -------------------------------------------------------------------------------------

void ResourceManager::start() {
    bool keep_current_thread = false;
    {
        std::lock_guard lifecycle(lifecycle_mutex_);
        if (running_.exchange(true)) return;
        // Restarted from a callback of the queue-processing thread that had stopped itself: that thread is still
        // in its loop and carries on serving.
        keep_current_thread = processor_thread_.get_id() == std::this_thread::get_id();
    }
    if (progress_tracker_) {
        StallCallback on_stall;
        if (config_.progress.auto_release_on_stall) on_stall = make_stall_callback();
        progress_tracker_->start(current_monitor(), std::move(on_stall));
    }
    if (!keep_current_thread) start_processor();
}

void ResourceManager::start_processor() {
    std::thread finished;
    {
        std::lock_guard lifecycle(lifecycle_mutex_);
        const std::uint64_t run = ++processor_run_;
        std::thread fresh([this, run] {
            processing_run = run;
            process_queue_loop();
        });
        // A thread that stopped itself and was never joined; it ends once it sees that a new run began. When the
        // new thread cannot be created, it stays in place for the next stop or the destructor to join.
        finished = std::exchange(processor_thread_, std::move(fresh));
    }
    if (finished.joinable()) {
        cv_.notify_all();  // cuts its wait short
        finished.join();
    }
}

void ResourceManager::stop() {
    std::thread finished;
    {
        std::lock_guard lifecycle(lifecycle_mutex_);
        if (!running_.exchange(false)) return;
        finished = take_processor_unless_current();
    }
    if (progress_tracker_) progress_tracker_->stop();
    wake_all();
    request_queue_.notify();
    // Joined outside the lifecycle lock, so that the thread's callbacks may still start or stop the manager.
    if (finished.joinable()) finished.join();
}

std::thread ResourceManager::take_processor_unless_current() {
    // The queue-processing thread cannot join itself: stopped from one of its own callbacks, it ends after its
    // current step and is joined by the next start or by the destructor.
    if (processor_thread_.get_id() == std::this_thread::get_id()) return {};
    return std::move(processor_thread_);
}

void ResourceManager::end_waits() {
    {
        // Under the lock that every waiting request holds while it decides to wait, so that none of them misses it.
        ExclusiveLock lock = lock_exclusive();
        waits_ended_.store(true);
    }
    wake_all();
}

bool ResourceManager::is_running() const {
    return running_.load();
}

bool ResourceManager::on_own_thread() const {
    if (async_request_owner == this) return true;
    if (progress_tracker_ && progress_tracker_->on_check_thread()) return true;
    std::lock_guard lifecycle(lifecycle_mutex_);
    return processor_thread_.get_id() == std::this_thread::get_id();
}

void ResourceManager::mark_async_request_thread() const noexcept {
    async_request_owner = this;
}

bool ResourceManager::serving() const {
    return running_.load() && processor_run_.load() == processing_run;
}

void ResourceManager::end_async_request() noexcept {
    std::lock_guard lock(async_mutex_);
    --async_in_flight_;
    async_cv_.notify_all();
}

StallCallback ResourceManager::make_stall_callback() {
    return [this](AgentId agent_id) {
        release_all_resources(agent_id);
        emit_event(EventType::AgentResourcesAutoReleased, "Stalled agent resources auto-released", agent_id);
    };
}

// ---- Events and replaceable collaborators ----------------------------------------------------------

std::shared_ptr<Monitor> ResourceManager::current_monitor() const {
    return event_delivery::copy_monitor(monitor_mutex_, monitor_);
}

bool ResourceManager::observed() const noexcept {
    return monitor_set_.load(std::memory_order_acquire);
}

ResourceManager::ExclusiveLock ResourceManager::lock_exclusive() const {
    return ExclusiveLock(mutex_);
}

ResourceManager::SharedLock ResourceManager::lock_shared() const {
    return SharedLock(mutex_);
}

void ResourceManager::wait_until(NoticingConditionVariable& cv, ExclusiveLock& lock, TimePoint until) const {
    cv.wait_until(lock, until);
}

std::shared_ptr<SchedulingPolicy> ResourceManager::current_policy() const {
    std::lock_guard lock(policy_mutex_);
    return policy_;
}

void ResourceManager::emit_event(EventType type, std::string_view message, std::optional<AgentId> agent_id,
                                 std::optional<ResourceTypeId> resource_type, std::optional<RequestId> request_id,
                                 std::optional<Units> quantity, std::optional<bool> safety_result) const {
    if (!observed()) return;
    const auto monitor = current_monitor();
    if (!monitor) return;
    MonitorEvent event = event_delivery::stamped(type, std::string(message));
    event.agent_id = agent_id;
    event.resource_type = resource_type;
    event.request_id = request_id;
    event.quantity = quantity;
    event.safety_result = safety_result;
    monitor->on_event(event);
}

void ResourceManager::set_scheduling_policy(std::unique_ptr<SchedulingPolicy> policy) {
    if (!policy) return;
    std::shared_ptr<SchedulingPolicy> replaced(std::move(policy));
    {
        std::lock_guard lock(policy_mutex_);
        policy_.swap(replaced);
    }
    // The replaced policy is released here, outside the leaf lock (or later by a pass still using it).
}

void ResourceManager::set_monitor(std::shared_ptr<Monitor> monitor) {
    std::shared_ptr<Monitor> replaced = monitor;
    {
        std::lock_guard lock(monitor_mutex_);
        monitor_.swap(replaced);
        monitor_set_.store(monitor_ != nullptr, std::memory_order_release);
    }
    if (delegation_tracker_) delegation_tracker_->set_monitor(std::move(monitor));
}

// ---- Resource registry -----------------------------------------------------------------------------

void ResourceManager::register_resource(Resource resource) {
    const ResourceTypeId id = resource.id();
    {
        ExclusiveLock lock = lock_exclusive();
        resources_.try_emplace(id, std::move(resource));
        sync_resource_entry(id);
    }
    emit_event(EventType::ResourceRegistered, "Resource registered", std::nullopt, id);
}

bool ResourceManager::unregister_resource(ResourceTypeId resource_type) {
    ExclusiveLock lock = lock_exclusive();
    const auto it = resources_.find(resource_type);
    if (it == resources_.end() || it->second.allocated() > 0) return false;
    resources_.erase(it);
    sync_resource_entry(resource_type);
    return true;
}

bool ResourceManager::adjust_resource_capacity(ResourceTypeId resource_type, Units new_capacity) {
    {
        ExclusiveLock lock = lock_exclusive();
        const auto it = resources_.find(resource_type);
        if (it == resources_.end() || !it->second.set_total_capacity(new_capacity)) return false;
        sync_resource_entry(resource_type);
        ledger_->forget_verdicts();
    }
    emit_event(EventType::ResourceCapacityChanged, "Capacity adjusted", std::nullopt, resource_type, std::nullopt,
               new_capacity);
    return true;
}

std::optional<Resource> ResourceManager::get_resource(ResourceTypeId resource_type) const {
    SharedLock lock = lock_shared();
    return copy_of(resources_, resource_type);
}

std::vector<Resource> ResourceManager::get_all_resources() const {
    SharedLock lock = lock_shared();
    return copy_values(resources_);
}

// ---- Agent registry --------------------------------------------------------------------------------

AgentId ResourceManager::register_agent(Agent agent) {
    AgentId id = 0;
    {
        ExclusiveLock lock = lock_exclusive();
        id = next_agent_id_++;
        Agent fresh(id, agent.name(), agent.priority());
        for (const auto& [resource_type, max_qty] : agent.max_needs()) fresh.declare_max_need(resource_type, max_qty);
        if (!agent.model_identifier().empty()) fresh.set_model_identifier(agent.model_identifier());
        if (!agent.task_description().empty()) fresh.set_task_description(agent.task_description());
        agents_.emplace(id, std::move(fresh));
        sync_agent_entry(id);
    }
    if (progress_tracker_) progress_tracker_->register_agent(id);
    if (delegation_tracker_) delegation_tracker_->register_agent(id);
    emit_event(EventType::AgentRegistered, "Agent registered: " + agent.name(), id);
    return id;
}

bool ResourceManager::deregister_agent(AgentId agent_id) {
    std::string name;
    {
        ExclusiveLock lock = lock_exclusive();
        const auto it = agents_.find(agent_id);
        if (it == agents_.end()) return false;
        for (const auto& [resource_type, units] : it->second.current_allocation()) {
            return_to_resource(resource_type, units);
        }
        name = it->second.name();
        agents_.erase(it);
        sync_agent_entry(agent_id);
    }
    if (progress_tracker_) progress_tracker_->deregister_agent(agent_id);
    if (delegation_tracker_) delegation_tracker_->deregister_agent(agent_id);
    demand_estimator_.clear_agent(agent_id);
    request_queue_.cancel_all_for_agent(agent_id);
    emit_event(EventType::AgentDeregistered, "Agent deregistered: " + name, agent_id);
    wake_all();
    return true;
}

bool ResourceManager::update_agent_max_claim(AgentId agent_id, ResourceTypeId resource_type, Units new_max) {
    ExclusiveLock lock = lock_exclusive();
    const auto it = agents_.find(agent_id);
    if (it == agents_.end()) return false;
    if (new_max < holding_of(it->second, resource_type)) return false;
    it->second.declare_max_need(resource_type, new_max);
    sync_agent_entry(agent_id);
    ledger_->forget_verdicts();
    return true;
}

std::optional<Agent> ResourceManager::get_agent(AgentId agent_id) const {
    SharedLock lock = lock_shared();
    return copy_of(agents_, agent_id);
}

std::vector<Agent> ResourceManager::get_all_agents() const {
    SharedLock lock = lock_shared();
    return copy_values(agents_);
}

std::size_t ResourceManager::agent_count() const {
    SharedLock lock = lock_shared();
    return agents_.size();
}

// ---- Releases --------------------------------------------------------------------------------------

void ResourceManager::release_resources(AgentId agent_id, ResourceTypeId resource_type, Units quantity) {
    Units level = 0;
    Wakes wakes;
    {
        ExclusiveLock lock = lock_exclusive();
        const auto agent = agents_.find(agent_id);
        if (agent == agents_.end()) throw AgentNotFoundException(agent_id);
        const auto resource = resources_.find(resource_type);
        if (resource == resources_.end()) throw ResourceNotFoundException(resource_type);
        require_non_negative(quantity);
        const Units held = holding_of(agent->second, resource_type);
        const Units available = resource->second.available();
        agent->second.deallocate(resource_type, quantity);
        // Only what this agent held goes back, so other holders' units stay allocated.
        resource->second.deallocate(std::min(quantity, held));
        level = sync_units(agent_id, agent->second, resource_type, resource->second);
        check_release_kept_safety(held - level, resource->second.available() - available);
        wakes = note_release(agent_id, std::span(&resource_type, 1));
    }
    demand_estimator_.record_allocation_level(agent_id, resource_type, level);
    emit_event(EventType::ResourcesReleased, "Resources released", agent_id, resource_type, std::nullopt, quantity);
    wake_marked(wakes);
}

void ResourceManager::release_all_resources(AgentId agent_id, ResourceTypeId resource_type) {
    Units amount = 0;
    Wakes wakes;
    {
        ExclusiveLock lock = lock_exclusive();
        const auto agent = agents_.find(agent_id);
        if (agent == agents_.end()) return;
        const auto& held = agent->second.current_allocation();
        const auto holding = held.find(resource_type);
        if (holding == held.end()) return;
        amount = holding->second;
        agent->second.deallocate(resource_type, amount);
        return_to_resource(resource_type, amount);
        sync_holding_entry(agent_id, resource_type);
        wakes = note_release(agent_id, std::span(&resource_type, 1));
    }
    emit_event(EventType::ResourcesReleased, "All resources released for type", agent_id, resource_type, std::nullopt,
               amount);
    wake_marked(wakes);
}

void ResourceManager::release_all_resources(AgentId agent_id) {
    Wakes wakes;
    {
        ExclusiveLock lock = lock_exclusive();
        const auto agent = agents_.find(agent_id);
        if (agent == agents_.end()) return;
        const ResourceUnits held = agent->second.current_allocation();
        std::vector<ResourceTypeId> released;
        released.reserve(held.size());
        for (const auto& [resource_type, amount] : held) {
            agent->second.deallocate(resource_type, amount);
            return_to_resource(resource_type, amount);
            released.push_back(resource_type);
        }
        sync_agent_entry(agent_id);
        wakes = note_release(agent_id, released);
    }
    emit_event(EventType::ResourcesReleased, "All resources released", agent_id);
    wake_marked(wakes);
}

void ResourceManager::return_to_resource(ResourceTypeId resource_type, Units units) {
    const auto resource = resources_.find(resource_type);
    if (resource != resources_.end()) {
        const Units available = resource->second.available();
        resource->second.deallocate(units);
        check_release_kept_safety(units, resource->second.available() - available);
    }
    sync_resource_entry(resource_type);
}

void ResourceManager::check_release_kept_safety(Units left_agent, Units came_back) {
    if (left_agent != came_back) ledger_->set_known_safe(false);
}

// ---- Observation -----------------------------------------------------------------------------------

SafetyCheckInput ResourceManager::resource_totals() const {
    SafetyCheckInput input;
    input.total.reserve(resources_.size());
    input.available.reserve(resources_.size());
    for (const auto& [id, resource] : resources_) {
        input.total.emplace(id, resource.total_capacity());
        input.available.emplace(id, resource.available());
    }
    input.allocation.reserve(agents_.size());
    input.max_need.reserve(agents_.size());
    return input;
}

SafetyCheckInput ResourceManager::build_safety_input() const {
    SafetyCheckInput input = resource_totals();
    for (const auto& [id, agent] : agents_) {
        input.allocation[id] = agent.current_allocation();
        input.max_need[id] = agent.max_needs();
    }
    return input;
}

const SafetyCheckInput& ResourceManager::current_safety_input() const {
#ifndef NDEBUG
    const SafetyCheckInput fresh = build_safety_input();
    const char* differing = fresh.total != safety_input_.total             ? "total"
                            : fresh.available != safety_input_.available   ? "available"
                            : fresh.allocation != safety_input_.allocation ? "allocation"
                            : fresh.max_need != safety_input_.max_need     ? "max_need"
                                                                           : nullptr;
    if (differing) {
        std::fprintf(stderr, "ResourceManager: the kept safety input's %s differs from the registries\n", differing);
        std::abort();
    }
#endif
    return safety_input_;
}

void ResourceManager::sync_resource_entry(ResourceTypeId resource_type) {
    const auto resource = resources_.find(resource_type);
    const bool placed = !ledger_->stale() && ledger_->column_of(resource_type).has_value();
    if (resource == resources_.end()) {
        safety_input_.total.erase(resource_type);
        safety_input_.available.erase(resource_type);
        if (placed) ledger_->mark_stale();
        return;
    }
    safety_input_.total[resource_type] = resource->second.total_capacity();
    safety_input_.available[resource_type] = resource->second.available();
    if (!placed) {
        ledger_->mark_stale();  // a type registered: the ledger gains a column
        return;
    }
    ledger_->set_free(resource_type, resource->second.available());
}

void ResourceManager::sync_agent_entry(AgentId agent_id) {
    const auto agent = agents_.find(agent_id);
    const bool placed = !ledger_->stale() && ledger_->row_of(agent_id).has_value();
    if (agent == agents_.end()) {
        safety_input_.allocation.erase(agent_id);
        safety_input_.max_need.erase(agent_id);
        if (placed) ledger_->mark_stale();
        return;
    }
    safety_input_.allocation[agent_id] = agent->second.current_allocation();
    safety_input_.max_need[agent_id] = agent->second.max_needs();
    if (!placed) {
        ledger_->mark_stale();  // an agent registered: the ledger gains a row, and the agent order may change
        return;
    }
    ledger_->set_row(agent_id, agent->second.max_needs(), agent->second.current_allocation());
}

void ResourceManager::sync_holding_entry(AgentId agent_id, ResourceTypeId resource_type) {
    const auto agent = agents_.find(agent_id);
    if (agent == agents_.end()) return;
    ResourceUnits& kept = safety_input_.allocation[agent_id];
    const auto& held = agent->second.current_allocation();
    const auto holding = held.find(resource_type);
    if (holding == held.end()) {
        kept.erase(resource_type);
    } else {
        kept[resource_type] = holding->second;
    }
    ledger_->set_cell(agent_id, resource_type, units_or_zero(agent->second.max_needs(), resource_type),
                      holding == held.end() ? 0 : holding->second);
}

Units ResourceManager::sync_units(AgentId agent_id, const Agent& agent, ResourceTypeId resource_type,
                                  const Resource& resource) {
    safety_input_.available[resource_type] = resource.available();
    ResourceUnits& kept = safety_input_.allocation[agent_id];
    const auto& held = agent.current_allocation();
    const auto holding = held.find(resource_type);
    const Units level = holding == held.end() ? 0 : holding->second;
    if (holding == held.end()) {
        kept.erase(resource_type);
    } else {
        kept[resource_type] = level;
    }
    const Units max_need = units_or_zero(agent.max_needs(), resource_type);
    ledger_->set_holding(agent_id, resource_type, resource.available(), max_need, level);
    return level;
}

DenseLedger& ResourceManager::ledger() {
    if (ledger_->stale()) ledger_->rebuild(current_safety_input());
#ifndef NDEBUG
    const bool differs = !ledger_->matches(current_safety_input());
    if (differs || (known_safe() && !safety_checker_.check_safety(current_safety_input()).is_safe)) {
        std::fprintf(stderr, "ResourceManager: the kept ledger %s\n",
                     differs ? "differs from the registries" : "holds an unsafe state as known to be safe");
        std::abort();
    }
#endif
    return *ledger_;
}

bool ResourceManager::known_safe() const {
    return ledger_->known_safe() && ledger_->exact();
}

bool ResourceManager::is_safe() const {
    SharedLock lock = lock_shared();
    return known_safe() || safety_checker_.check_safety(current_safety_input()).is_safe;
}

SystemSnapshot ResourceManager::get_snapshot() const {
    SharedLock lock = lock_shared();
    const SafetyCheckInput& input = current_safety_input();
    SystemSnapshot snapshot;
    snapshot.timestamp = Clock::now();
    snapshot.total_resources = input.total;
    snapshot.available_resources = input.available;
    snapshot.agents.reserve(agents_.size());
    for (const auto& [id, agent] : agents_) {
        snapshot.agents.push_back(AgentAllocationSnapshot{id, agent.name(), agent.priority(), agent.state(),
                                                          agent.current_allocation(), agent.max_needs()});
    }
    snapshot.pending_requests = request_queue_.size();
    snapshot.is_safe = known_safe() || safety_checker_.check_safety(input).is_safe;
    return snapshot;
}

std::size_t ResourceManager::pending_request_count() const {
    return request_queue_.size();
}

// ---- Queue processing ------------------------------------------------------------------------------

void ResourceManager::process_queue_loop() {
    while (serving()) {
        dropping_exceptions([this] { try_grant_pending_requests(); });  // a throwing policy ends the pass
        if (config_.enable_timeout_expiration) expire_queued_requests();
        wait_for_next_pass();
    }
}

void ResourceManager::try_grant_pending_requests() {
    queue_untried_.store(false);
    const auto pending = request_queue_.get_all_pending();
    forget_verdicts_of_requests_gone(pending);
    if (pending.empty()) return;
    const auto snapshot = get_snapshot();
    const auto policy = current_policy();
    const auto order = policy->prioritize(pending, snapshot);
    // The policy only chooses the order: each element names a queued request by its id, which is granted as it
    // was queued, whatever else the policy's copy says.
    std::unordered_map<RequestId, const ResourceRequest*> queued;
    queued.reserve(pending.size());
    for (const ResourceRequest& request : pending) queued.emplace(request.id, &request);
    for (const ResourceRequest& chosen : order) {
        const auto found = queued.find(chosen.id);
        if (found != queued.end()) grant_queued_request(*found->second);
    }
}

void ResourceManager::forget_verdicts_of_requests_gone(const std::vector<ResourceRequest>& pending) {
    ExclusiveLock lock = lock_exclusive();
    if (queued_verdicts_.empty()) return;
    std::unordered_map<RequestId, KeptVerdict> kept;
    for (const ResourceRequest& request : pending) {
        const auto found = queued_verdicts_.find(request.id);
        if (found != queued_verdicts_.end()) kept.emplace(request.id, std::move(found->second));
    }
    queued_verdicts_ = std::move(kept);
}

void ResourceManager::grant_queued_request(const ResourceRequest& request) {
    bool vanished = false;
    bool granted = false;
    {
        ExclusiveLock lock = lock_exclusive();
        auto [entry, fresh] = queued_verdicts_.try_emplace(request.id);
        if (fresh) entry->second.resource_type = request.resource_type;
        const AttemptOutcome outcome =
            attempt_unless_kept(entry->second, request.agent_id, request.resource_type, request.quantity, false, false);
        vanished = outcome == AttemptOutcome::Vanished;
        // Taken off the queue before the units move, so a request that already left it is never granted.
        if (outcome == AttemptOutcome::Safe && request_queue_.remove(request.id)) {
            allocate(request.agent_id, request.resource_type, request.quantity);
            ledger_->set_known_safe(true);
            granted = true;
        }
        if (outcome == AttemptOutcome::Vanished || outcome == AttemptOutcome::Safe) queued_verdicts_.erase(entry);
    }
    if (vanished) {
        dropping_exceptions([&] { request_queue_.cancel(request.id); });
        return;
    }
    if (!granted) return;
    // A throwing callback does not undo the grant.
    if (request.callback) dropping_exceptions([&] { request.callback(request.id, RequestStatus::Granted); });
    dropping_exceptions([&] {
        emit_event(EventType::RequestGranted, "Queue request granted", request.agent_id, request.resource_type,
                   request.id, request.quantity);
    });
}

void ResourceManager::expire_queued_requests() {
    std::vector<RequestId> expired;
    // After a throwing callback the requests taken off stay off, and none of them is reported.
    dropping_exceptions([&] { expired = request_queue_.expire_timed_out(); });
    for (const RequestId id : expired) {
        dropping_exceptions(
            [&] { emit_event(EventType::RequestTimedOut, "Queue request timed out", std::nullopt, std::nullopt, id); });
    }
}

void ResourceManager::wait_for_next_pass() {
    ExclusiveLock lock = lock_exclusive();
    if (!serving()) return;
    wait_until(cv_, lock, saturating::add(Clock::now(), config_.processor_poll_interval));
}

bool ResourceManager::try_grant_single(AgentId agent_id, ResourceTypeId resource_type, Units quantity) {
    if (attempt_single(agent_id, resource_type, quantity, false, false).outcome != AttemptOutcome::Safe) return false;
    allocate(agent_id, resource_type, quantity);
    ledger_->set_known_safe(true);
    return true;
}

// ---- Kept verdicts and selective wake-ups ----------------------------------------------------------
//
// A request that did not get its units keeps its last verdict until something happens that could change it; it
// is then marked and, when it waits, woken. Grants never turn a verdict into a grant: in the test of the state
// after a grant the type's work is lower by the grant until its agent finishes, and that agent's need lower by as
// much, so no more agents finish than before. A release by an agent that could finish in the request's test does
// not change the verdict either: that agent's units came back in the test anyway, so the test ends with the same
// units and the same agents stuck. Grants and releases of units can be taken in either order, so this still holds
// for a release after grants, by an agent the kept test found able to finish. A grant of the request's own type
// may leave an unsafe request short of units instead (note_grant). Every other change (registrations,
// capacities, claims, a release by a stuck agent, a release of the request's type to one short of units) marks
// it, and near the int64 limits, where the test's arithmetic saturates, nothing is kept.

bool ResourceManager::still_holds(const KeptVerdict& verdict) const {
    return verdict.valid && !verdict.always_recheck && verdict.epoch == ledger_->epoch() && ledger_->exact();
}

void ResourceManager::keep(KeptVerdict& verdict, const Attempt& attempt) const {
    verdict.outcome = attempt.outcome;
    verdict.valid = attempt.outcome == AttemptOutcome::Insufficient || attempt.outcome == AttemptOutcome::Unsafe;
    verdict.finished = attempt.finished;
    verdict.epoch = ledger_->epoch();
}

ResourceManager::Wakes ResourceManager::note_release(AgentId agent_id, std::span<const ResourceTypeId> resource_types) {
    const auto row = ledger_->stale() ? std::nullopt : ledger_->row_of(agent_id);
    // Whether the release may change the verdict; marks it no longer valid when so.
    const auto concerns = [&](KeptVerdict& verdict) {
        if (!still_holds(verdict)) {
            verdict.valid = false;
            return true;
        }
        const bool changed =
            verdict.outcome == AttemptOutcome::Insufficient
                ? std::find(resource_types.begin(), resource_types.end(), verdict.resource_type) != resource_types.end()
                : !row || *row >= verdict.finished.size() || !verdict.finished[*row];
        if (changed) verdict.valid = false;
        return changed;
    };
    Wakes wakes;
    wakes.processor = queue_untried_.load();
    for (auto& [id, verdict] : queued_verdicts_) wakes.processor = concerns(verdict) || wakes.processor;
    if (listed_waiters_.load() == 0) return wakes;  // listed only while mutex_ is held, so none can be missed
    std::lock_guard listed(waiters_mutex_);
    for (Waiter* waiter : waiters_) {
        if (!concerns(waiter->verdict)) continue;
        waiter->wake.store(true);
        wakes.waiters = true;
    }
    return wakes;
}

// A grant never makes a kept verdict a grant (see above), but a grant of a request's own type may leave an unsafe
// request short of units instead (the units are taken, or its agent's claim has no more room), which its next
// attempt must tell: such verdicts are tried again then.
void ResourceManager::note_grant(ResourceTypeId resource_type) {
    const auto forget_if_changed = [resource_type](KeptVerdict& verdict) {
        if (verdict.outcome == AttemptOutcome::Unsafe && verdict.resource_type == resource_type) verdict.valid = false;
    };
    for (auto& [id, verdict] : queued_verdicts_) forget_if_changed(verdict);
    if (listed_waiters_.load() == 0) return;
    std::lock_guard listed(waiters_mutex_);
    for (Waiter* waiter : waiters_) forget_if_changed(waiter->verdict);
}

void ResourceManager::wake_marked(Wakes wakes) {
    if (wakes.waiters) {
        std::lock_guard listed(waiters_mutex_);
        for (Waiter* waiter : waiters_) {
            if (waiter->wake.exchange(false)) waiter->cv.notify_all();
        }
    }
    if (wakes.processor) cv_.notify_all();
}

void ResourceManager::wake_all() {
    {
        std::lock_guard listed(waiters_mutex_);
        for (Waiter* waiter : waiters_) {
            waiter->wake.store(false);
            waiter->cv.notify_all();
        }
    }
    cv_.notify_all();
}

// ---- Supervision -----------------------------------------------------------------------------------

void ResourceManager::report_progress(AgentId agent_id, const std::string& metric_name, double value) {
    if (progress_tracker_) progress_tracker_->report_progress(agent_id, metric_name, value);
}

void ResourceManager::set_agent_stall_threshold(AgentId agent_id, Duration threshold) {
    if (progress_tracker_) progress_tracker_->set_agent_stall_threshold(agent_id, threshold);
}

bool ResourceManager::is_agent_stalled(AgentId agent_id) const {
    return progress_tracker_ && progress_tracker_->is_stalled(agent_id);
}

std::vector<AgentId> ResourceManager::get_stalled_agents() const {
    if (!progress_tracker_) return {};
    return progress_tracker_->get_stalled_agents();
}

DelegationResult ResourceManager::report_delegation(AgentId from_agent, AgentId to_agent,
                                                    const std::string& task_description) {
    if (!delegation_tracker_) return DelegationResult{};
    return delegation_tracker_->report_delegation(from_agent, to_agent, task_description);
}

void ResourceManager::complete_delegation(AgentId from_agent, AgentId to_agent) {
    if (delegation_tracker_) delegation_tracker_->complete_delegation(from_agent, to_agent);
}

void ResourceManager::cancel_delegation(AgentId from_agent, AgentId to_agent) {
    if (delegation_tracker_) delegation_tracker_->cancel_delegation(from_agent, to_agent);
}

std::vector<DelegationInfo> ResourceManager::get_all_delegations() const {
    if (!delegation_tracker_) return {};
    return delegation_tracker_->get_all_delegations();
}

std::optional<std::vector<AgentId>> ResourceManager::find_delegation_cycle() const {
    if (!delegation_tracker_) return std::nullopt;
    return delegation_tracker_->find_cycle();
}

}  // namespace pallacorde
