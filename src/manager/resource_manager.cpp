// ResourceManager's core: lifecycle, events, registries, releases, observation and supervision, delegating to the
// allocation state, the kept verdicts and the queue processor; at the end, the manager's public operations of these
// kinds, forwarded to it. The request forms live in resource_manager_requests.cpp, what the queue processor and the
// waiting requests' polls ask of the core in processor_host.cpp.
#include "pallacorde/resource_manager.hpp"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "manager/allocation_state.hpp"
#include "manager/dense_ledger.hpp"
#include "manager/event_delivery.hpp"
#include "manager/kept_snapshot.hpp"
#include "manager/kept_verdicts.hpp"
#include "manager/manager_core.hpp"
#include "manager/processor_host.hpp"
#include "manager/queue_processor.hpp"
#include "self_check.hpp"

namespace pallacorde {

namespace {

// A copy of the registry's entry for `id`, absent when there is none.
template <typename Registry>
std::optional<typename Registry::mapped_type> copy_of(const Registry& registry, typename Registry::key_type id) {
    const auto it = registry.find(id);
    if (it == registry.end()) return std::nullopt;
    return it->second;
}

// Copies of the entries, in their order.
template <typename Entry>
std::vector<Entry> copies(const std::vector<const Entry*>& entries) {
    std::vector<Entry> values;
    values.reserve(entries.size());
    for (const Entry* entry : entries) values.push_back(*entry);
    return values;
}

}  // namespace

ResourceManager::ResourceManager(Config config) : core_(std::make_unique<Core>(config)) {}

ResourceManager::Core::Core(const Config& config)
    : config_(config),
      poll_interval_(effective_poll_interval(config_.processor_poll_interval)),
      verdicts_(waiting_),
      request_queue_(config_.max_queue_size),
      policy_(std::make_shared<FifoPolicy>()),
      progress_tracker_(config_.progress.enabled ? std::make_unique<ProgressTracker>(config_.progress) : nullptr),
      delegation_tracker_(config_.delegation.enabled ? std::make_unique<DelegationTracker>(config_.delegation)
                                                     : nullptr),
      demand_estimator_(config_.adaptive),
      threads_host_(std::make_unique<ThreadsHost>(*this)),
      processor_(*threads_host_, request_queue_, progress_tracker_.get(), config_.processor_poll_interval,
                 config_.enable_timeout_expiration),
      async_requests_(this) {}

ResourceManager::Core::~Core() = default;

// Destruction on one of the manager's own threads cannot be made safe: that thread would have to join itself,
// or wait for its own request to end, and would go on running in freed memory afterwards. It is refused loudly
// (a message on standard error, then abort) instead of deadlocking or corrupting memory; an owner that may let
// go of the manager on such a thread hands it to another thread to be destroyed.
// It throws only when the platform cannot lock a mutex or when it is called from an event delivered under the
// manager's lock; either ends the process, as it must.
// NOLINTNEXTLINE(bugprone-exception-escape)
ResourceManager::~ResourceManager() {
    // The core stays whole until every thread it waits for is done; only then are its parts destroyed.
    core_->shut_down();
}

void ResourceManager::Core::shut_down() {
    if (on_own_thread()) {
        std::fputs("pallacorde: a ResourceManager was destroyed on one of its own threads\n", stderr);
        std::abort();
    }
    refuse_under_lock("stop");
    try {
        processor_.stop();
    } catch (...) {
        // What the thread's notice threw cut the wait for the queue-processing thread short: it is joined below.
    }
    // Joins a stall-check thread that was stopped from its own callbacks and may still run the stall callback.
    if (progress_tracker_) progress_tracker_->stop();
    processor_.join_stopped();
    async_requests_.wait_for_all([this] { end_waits(); });
}

void ResourceManager::Core::refuse_if_delivering(const char* operation) const {
    if (delivering_under_lock_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return;
    throw std::logic_error(std::string("ResourceManager::") + operation +
                           " was called from an event delivered under the manager's lock");
}

void ResourceManager::Core::deliver_under_lock(MonitorSlot::InUse& monitor, EventType type, std::string_view message,
                                               const EventFields& fields) {
    // Cleared however the delivery ends, before the lock is released; a replaced monitor is let go of inside.
    struct Mark {
        std::atomic<std::thread::id>& delivering;
        ~Mark() { delivering.store(std::thread::id(), std::memory_order_relaxed); }
    } mark{delivering_under_lock_};
    delivering_under_lock_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (Monitor* current = monitor.current(monitor_)) fields.deliver_to(*current, type, message);
}

// ---- Lifecycle -------------------------------------------------------------------------------------

void ResourceManager::Core::start() {
    refuse_under_lock("start");
    processor_.start();
}

void ResourceManager::Core::stop() {
    refuse_under_lock("stop");
    processor_.stop();
}

void ResourceManager::Core::end_waits() {
    refuse_under_lock("end_waits");
    {
        // A waiting request reads it before each sleep; one that sleeps already is woken below.
        RegistryLock lock(mutex_);
        waits_ended_.store(true);
    }
    wake_all();
}

bool ResourceManager::Core::is_running() const {
    return processor_.is_running();
}

bool ResourceManager::Core::on_own_thread() const {
    const AsyncRequestControl::State* request = AsyncRequestControl::State::current();
    if (request && request->owner() == this) return true;
    if (progress_tracker_ && progress_tracker_->on_check_thread()) return true;
    return processor_.on_processor_thread();
}

StallCallback ResourceManager::Core::make_stall_callback() {
    return [this](AgentId agent_id) {
        release_all_resources(agent_id);
        emit_event(EventType::AgentResourcesAutoReleased, "Stalled agent resources auto-released", agent_id);
    };
}

// ---- Events and replaceable collaborators ----------------------------------------------------------

std::shared_ptr<SchedulingPolicy> ResourceManager::Core::current_policy() const {
    ExclusiveLock<Mutex> lock(policy_mutex_);
    return policy_;
}

// Fills the event this thread keeps and hands it to the monitor.
void ResourceManager::Core::EventFields::deliver_to(Monitor& monitor, EventType type, std::string_view message) const {
    event_delivery::ReusedEvent reused(type, message);
    MonitorEvent& event = reused.event();
    event.agent_id = agent_id;
    event.resource_type = resource_type;
    event.request_id = request_id;
    event.quantity = quantity;
    event.safety_result = safety_result;
    monitor.on_event(event);
}

void ResourceManager::Core::deliver_event(MonitorSlot::InUse& monitor, EventType type, std::string_view message,
                                          const EventFields& fields) const {
    if (Monitor* current = monitor.current(monitor_)) fields.deliver_to(*current, type, message);
}

void ResourceManager::Core::deliver_event(EventType type, std::string_view message, const EventFields& fields) const {
    if (const std::shared_ptr<Monitor> current = monitor_.copy()) fields.deliver_to(*current, type, message);
}

void ResourceManager::Core::set_scheduling_policy(std::unique_ptr<SchedulingPolicy> policy) {
    if (!policy) return;
    std::shared_ptr<SchedulingPolicy> replaced(std::move(policy));
    {
        ExclusiveLock<Mutex> lock(policy_mutex_);
        policy_.swap(replaced);
    }
    // The replaced policy is released here, outside the leaf lock (or later by a pass still using it).
}

void ResourceManager::Core::set_monitor(std::shared_ptr<Monitor> monitor) {
    // Let go of once the tracker has the new one too, or later by the deliveries still using it.
    const std::shared_ptr<Monitor> replaced = monitor_.replace(monitor);
    if (delegation_tracker_) delegation_tracker_->set_monitor(std::move(monitor));
}

// ---- Resource registry -----------------------------------------------------------------------------

void ResourceManager::Core::register_resource(Resource resource) {
    refuse_under_lock("register_resource");
    const ResourceTypeId id = resource.id();
    {
        RegistryLock lock(mutex_);
        if (state_.add_resource(std::move(resource))) note_snapshot_whole();
    }
    emit_event(EventType::ResourceRegistered, "Resource registered", std::nullopt, id);
}

bool ResourceManager::Core::unregister_resource(ResourceTypeId resource_type) {
    refuse_under_lock("unregister_resource");
    RegistryLock lock(mutex_);
    if (!state_.remove_resource(resource_type)) return false;
    note_snapshot_whole();
    return true;
}

bool ResourceManager::Core::adjust_resource_capacity(ResourceTypeId resource_type, Units new_capacity) {
    refuse_under_lock("adjust_resource_capacity");
    {
        RegistryLock lock(mutex_);
        if (!state_.set_capacity(resource_type, new_capacity)) return false;
        note_snapshot_type(resource_type);
    }
    emit_event(EventType::ResourceCapacityChanged, "Capacity adjusted", std::nullopt, resource_type, std::nullopt,
               new_capacity);
    return true;
}

std::optional<Resource> ResourceManager::Core::get_resource(ResourceTypeId resource_type) const {
    refuse_under_lock("get_resource");
    RegistryReadLock lock(mutex_);
    return copy_of(state_.resources(), resource_type);
}

std::vector<Resource> ResourceManager::Core::get_all_resources() const {
    refuse_under_lock("get_all_resources");
    RegistryReadLock lock(mutex_);
    return copies(state_.resources_by_id());
}

// ---- Agent registry --------------------------------------------------------------------------------

// The public signature takes the agent by value, as every registration does; only its fields are read here.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
AgentId ResourceManager::Core::register_agent(Agent agent) {
    refuse_under_lock("register_agent");
    AgentId id = 0;
    {
        RegistryLock lock(mutex_);
        id = state_.add_agent(agent);
        note_snapshot_whole();
    }
    if (progress_tracker_) progress_tracker_->register_agent(id);
    if (delegation_tracker_) delegation_tracker_->register_agent(id);
    emit_event(EventType::AgentRegistered, "Agent registered: " + agent.name(), id);
    return id;
}

bool ResourceManager::Core::deregister_agent(AgentId agent_id) {
    refuse_under_lock("deregister_agent");
    std::string name;
    Wakes wakes;
    {
        RegistryLock lock(mutex_);
        const Agent* agent = state_.find_agent(agent_id);
        if (agent == nullptr) return false;
        std::vector<ResourceTypeId> held;
        held.reserve(agent->current_allocation().size());
        for (const auto& [resource_type, units] : agent->current_allocation()) held.push_back(resource_type);
        // Judged on the rows as they are before the agent's row goes: its own waiters, and the verdicts its units
        // coming back or its leaving the test may change.
        const bool untried = processor_.queue_untried();
        if (verdicts_.any_kept()) wakes = verdicts_.note_deregistration(state_.kept_ledger(), agent_id, held);
        name = std::move(*state_.remove_agent(agent_id));
        note_snapshot_whole();
        ++agents_removed_;
        wakes.processor = wakes.processor || untried;
        if (wakes.processor) processor_.note_change();
    }
    if (progress_tracker_) progress_tracker_->deregister_agent(agent_id);
    if (delegation_tracker_) delegation_tracker_->deregister_agent(agent_id);
    demand_estimator_.clear_agent(agent_id);
    request_queue_.cancel_all_for_agent(agent_id);
    emit_event(EventType::AgentDeregistered, "Agent deregistered: " + name, agent_id);
    wake_marked(wakes);
    return true;
}

bool ResourceManager::Core::update_agent_max_claim(AgentId agent_id, ResourceTypeId resource_type, Units new_max) {
    refuse_under_lock("update_agent_max_claim");
    RegistryLock lock(mutex_);
    if (!state_.set_max_claim(agent_id, resource_type, new_max)) return false;
    note_snapshot_change(agent_id, {});
    return true;
}

std::optional<Agent> ResourceManager::Core::get_agent(AgentId agent_id) const {
    refuse_under_lock("get_agent");
    RegistryReadLock lock(mutex_);
    return copy_of(state_.agents(), agent_id);
}

std::vector<Agent> ResourceManager::Core::get_all_agents() const {
    refuse_under_lock("get_all_agents");
    RegistryReadLock lock(mutex_);
    return copies(state_.agents_by_id());
}

std::size_t ResourceManager::Core::agent_count() const {
    refuse_under_lock("agent_count");
    RegistryReadLock lock(mutex_);
    return state_.agents().size();
}

void ResourceManager::Core::drop_demand_if_deregistered(AgentId agent_id, std::uint64_t removals) {
    if (agents_removed_.load() == removals) return;
    // The deregistration cleared the agent's statistics before or after this record: cleared once more, they are
    // gone in both cases. Ids are never reused, so nothing of another agent is lost.
    RegistryReadLock lock(mutex_);
    if (state_.find_agent(agent_id) == nullptr) demand_estimator_.clear_agent(agent_id);
}

// ---- Releases --------------------------------------------------------------------------------------

void ResourceManager::Core::release_resources(AgentId agent_id, ResourceTypeId resource_type, Units quantity) {
    refuse_under_lock("release_resources");
    Units level = 0;
    Wakes wakes;
    std::uint64_t removals = 0;
    {
        RegistryLock lock(mutex_);
        level = state_.release(agent_id, resource_type, quantity);
        wakes = note_release(agent_id, std::span(&resource_type, 1));
        removals = agents_removed_.load();
    }
    demand_estimator_.record_allocation_level(agent_id, resource_type, level);
    drop_demand_if_deregistered(agent_id, removals);
    emit_event(EventType::ResourcesReleased, "Resources released", agent_id, resource_type, std::nullopt, quantity);
    wake_marked(wakes);
}

void ResourceManager::Core::release_all_resources(AgentId agent_id, ResourceTypeId resource_type) {
    refuse_under_lock("release_all_resources");
    Units amount = 0;
    Wakes wakes;
    {
        RegistryLock lock(mutex_);
        const auto released = state_.release_all(agent_id, resource_type);
        if (!released) return;
        amount = *released;
        wakes = note_release(agent_id, std::span(&resource_type, 1));
    }
    emit_event(EventType::ResourcesReleased, "All resources released for type", agent_id, resource_type, std::nullopt,
               amount);
    wake_marked(wakes);
}

void ResourceManager::Core::release_all_resources(AgentId agent_id) {
    refuse_under_lock("release_all_resources");
    Wakes wakes;
    {
        RegistryLock lock(mutex_);
        const auto released = state_.release_all(agent_id);
        if (!released) return;
        wakes = note_release(agent_id, *released);
    }
    emit_event(EventType::ResourcesReleased, "All resources released", agent_id);
    wake_marked(wakes);
}

Wakes ResourceManager::Core::note_release(AgentId agent_id, std::span<const ResourceTypeId> resource_types) {
    note_snapshot_change(agent_id, resource_types);
    const bool untried = processor_.queue_untried();
    Wakes wakes;
    if (verdicts_.any_kept()) wakes = verdicts_.note_release(state_.kept_ledger(), agent_id, resource_types);
    wakes.processor = wakes.processor || untried;
    if (wakes.processor) processor_.note_change();
    return wakes;
}

void ResourceManager::Core::wake_marked(const Wakes& wakes) {
    for (const auto& waiter : wakes.waiters) waiter->wake();
    if (wakes.processor) processor_.wake();
}

bool ResourceManager::Core::wait_for_attempt(Waiter& waiter, TimePoint deadline) const {
    return WaitingRequests::wait_for_attempt(waiter, deadline, poll_interval_, *threads_host_);
}

void ResourceManager::Core::wake_all() {
    waiting_.wake_all();
    processor_.wake();
}

// ---- Observation -----------------------------------------------------------------------------------

bool ResourceManager::Core::is_safe() const {
    refuse_under_lock("is_safe");
    RegistryReadLock lock(mutex_);
    return state_.is_safe();
}

SystemSnapshot ResourceManager::Core::get_snapshot() const {
    refuse_under_lock("get_snapshot");
    RegistryReadLock lock(mutex_);
    // A copy of the kept snapshot brought up to date: its maps, laid out together when it was built, copy faster
    // than the registries' own, spread over the heap by the changes that made them.
    ExclusiveLock<Mutex> kept(kept_snapshot_mutex_);
    snapshots_followed_.store(true, std::memory_order_relaxed);
    // update calls the test while the lock is held, which the analysis does not follow into it.
    if (kept_snapshot_.update(kept_snapshot_changes_, state_,
                         [&]() PALLACORDE_NO_THREAD_SAFETY_ANALYSIS { return snapshot_is_safe(); })) {
        kept_snapshot_.renew(Clock::now(), request_queue_.size());
        if constexpr (self_check::kExpensive) kept_snapshot_.verify(snapshot_under_lock());
    } else {
        kept_snapshot_.take_fresh(snapshot_under_lock());
    }
    return kept_snapshot_.snapshot();
}

SystemSnapshot ResourceManager::Core::snapshot_under_lock() const {
    SystemSnapshot snapshot;
    snapshot.timestamp = Clock::now();
    snapshot.total_resources.reserve(state_.resources().size());
    snapshot.available_resources.reserve(state_.resources().size());
    for (const auto& [id, resource] : state_.resources()) {
        snapshot.total_resources.emplace(id, resource.total_capacity());
        snapshot.available_resources.emplace(id, resource.available());
    }
    const std::vector<const Agent*> agents = state_.agents_by_id();
    snapshot.agents.reserve(agents.size());
    for (const Agent* agent : agents) {
        snapshot.agents.push_back(AgentAllocationSnapshot{agent->id(), agent->name(), agent->priority(),
                                                          agent->state(), agent->current_allocation(),
                                                          agent->max_needs()});
    }
    snapshot.pending_requests = request_queue_.size();
    snapshot.is_safe = snapshot_is_safe();
    return snapshot;
}

bool ResourceManager::Core::snapshot_is_safe() const {
    return state_.is_safe();
}

void ResourceManager::Core::note_snapshot_entries(AgentId agent_id, std::span<const ResourceTypeId> resource_types) {
    pass_changes_.note(agent_id, resource_types);
    kept_snapshot_changes_.note(agent_id, resource_types);
}

void ResourceManager::Core::note_snapshot_type(ResourceTypeId resource_type) {
    pass_changes_.note_type(resource_type);
    kept_snapshot_changes_.note_type(resource_type);
}

void ResourceManager::Core::note_snapshot_whole() {
    pass_changes_.note_whole();
    kept_snapshot_changes_.note_whole();
}

std::size_t ResourceManager::Core::pending_request_count() const {
    return request_queue_.size();
}

// ---- Supervision -----------------------------------------------------------------------------------

void ResourceManager::Core::report_progress(AgentId agent_id, const std::string& metric_name, double value) {
    if (progress_tracker_) progress_tracker_->report_progress(agent_id, metric_name, value);
}

void ResourceManager::Core::set_agent_stall_threshold(AgentId agent_id, Duration threshold) {
    if (progress_tracker_) progress_tracker_->set_agent_stall_threshold(agent_id, threshold);
}

bool ResourceManager::Core::is_agent_stalled(AgentId agent_id) const {
    return progress_tracker_ && progress_tracker_->is_stalled(agent_id);
}

std::vector<AgentId> ResourceManager::Core::get_stalled_agents() const {
    if (!progress_tracker_) return {};
    return progress_tracker_->get_stalled_agents();
}

DelegationResult ResourceManager::Core::report_delegation(AgentId from_agent, AgentId to_agent,
                                                          const std::string& task_description) {
    if (!delegation_tracker_) return DelegationResult{};
    return delegation_tracker_->report_delegation(from_agent, to_agent, task_description);
}

void ResourceManager::Core::complete_delegation(AgentId from_agent, AgentId to_agent) {
    if (delegation_tracker_) delegation_tracker_->complete_delegation(from_agent, to_agent);
}

void ResourceManager::Core::cancel_delegation(AgentId from_agent, AgentId to_agent) {
    if (delegation_tracker_) delegation_tracker_->cancel_delegation(from_agent, to_agent);
}

std::vector<DelegationInfo> ResourceManager::Core::get_all_delegations() const {
    if (!delegation_tracker_) return {};
    return delegation_tracker_->get_all_delegations();
}

std::optional<std::vector<AgentId>> ResourceManager::Core::find_delegation_cycle() const {
    if (!delegation_tracker_) return std::nullopt;
    return delegation_tracker_->find_cycle();
}

// ---- The public operations, each forwarded to the core ------------------------------------------

void ResourceManager::start() {
    core_->start();
}

void ResourceManager::stop() {
    core_->stop();
}

bool ResourceManager::is_running() const {
    return core_->is_running();
}

bool ResourceManager::on_own_thread() const {
    return core_->on_own_thread();
}

void ResourceManager::end_waits() {
    core_->end_waits();
}

void ResourceManager::register_resource(Resource resource) {
    core_->register_resource(std::move(resource));
}

bool ResourceManager::unregister_resource(ResourceTypeId resource_type) {
    return core_->unregister_resource(resource_type);
}

bool ResourceManager::adjust_resource_capacity(ResourceTypeId resource_type, Units new_capacity) {
    return core_->adjust_resource_capacity(resource_type, new_capacity);
}

std::optional<Resource> ResourceManager::get_resource(ResourceTypeId resource_type) const {
    return core_->get_resource(resource_type);
}

std::vector<Resource> ResourceManager::get_all_resources() const {
    return core_->get_all_resources();
}

AgentId ResourceManager::register_agent(Agent agent) {
    return core_->register_agent(std::move(agent));
}

bool ResourceManager::deregister_agent(AgentId agent_id) {
    return core_->deregister_agent(agent_id);
}

bool ResourceManager::update_agent_max_claim(AgentId agent_id, ResourceTypeId resource_type, Units new_max) {
    return core_->update_agent_max_claim(agent_id, resource_type, new_max);
}

std::optional<Agent> ResourceManager::get_agent(AgentId agent_id) const {
    return core_->get_agent(agent_id);
}

std::vector<Agent> ResourceManager::get_all_agents() const {
    return core_->get_all_agents();
}

std::size_t ResourceManager::agent_count() const {
    return core_->agent_count();
}

void ResourceManager::release_resources(AgentId agent_id, ResourceTypeId resource_type, Units quantity) {
    core_->release_resources(agent_id, resource_type, quantity);
}

void ResourceManager::release_all_resources(AgentId agent_id, ResourceTypeId resource_type) {
    core_->release_all_resources(agent_id, resource_type);
}

void ResourceManager::release_all_resources(AgentId agent_id) {
    core_->release_all_resources(agent_id);
}

bool ResourceManager::is_safe() const {
    return core_->is_safe();
}

SystemSnapshot ResourceManager::get_snapshot() const {
    return core_->get_snapshot();
}

std::size_t ResourceManager::pending_request_count() const {
    return core_->pending_request_count();
}

void ResourceManager::set_scheduling_policy(std::unique_ptr<SchedulingPolicy> policy) {
    core_->set_scheduling_policy(std::move(policy));
}

void ResourceManager::set_monitor(std::shared_ptr<Monitor> monitor) {
    core_->set_monitor(std::move(monitor));
}

void ResourceManager::report_progress(AgentId agent_id, const std::string& metric_name, double value) {
    core_->report_progress(agent_id, metric_name, value);
}

void ResourceManager::set_agent_stall_threshold(AgentId agent_id, Duration threshold) {
    core_->set_agent_stall_threshold(agent_id, threshold);
}

bool ResourceManager::is_agent_stalled(AgentId agent_id) const {
    return core_->is_agent_stalled(agent_id);
}

std::vector<AgentId> ResourceManager::get_stalled_agents() const {
    return core_->get_stalled_agents();
}

DelegationResult ResourceManager::report_delegation(AgentId from_agent, AgentId to_agent,
                                                    const std::string& task_description) {
    return core_->report_delegation(from_agent, to_agent, task_description);
}

void ResourceManager::complete_delegation(AgentId from_agent, AgentId to_agent) {
    core_->complete_delegation(from_agent, to_agent);
}

void ResourceManager::cancel_delegation(AgentId from_agent, AgentId to_agent) {
    core_->cancel_delegation(from_agent, to_agent);
}

std::vector<DelegationInfo> ResourceManager::get_all_delegations() const {
    return core_->get_all_delegations();
}

std::optional<std::vector<AgentId>> ResourceManager::find_delegation_cycle() const {
    return core_->find_delegation_cycle();
}

}  // namespace pallacorde
