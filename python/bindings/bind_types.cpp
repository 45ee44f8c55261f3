// Enumerations, configuration and value records, and the priority constants of `_pallacorde`.
//
// Registration order matters: the later groups build default arguments from these classes, and
// the enumeration members are exported to module scope as each enumeration is registered.
//
// Every record class has one shape: a no-argument constructor and one read-write attribute per
// field, in field order, and nothing else. Attributes read as new Python objects; the only views
// are the `progress`, `delegation` and `adaptive` records of a `Config`, which pybind11's member
// binding returns as references into the `Config` that keep it alive.

#include "bindings/bindings.hpp"
#include "pallacorde/delegation_tracker.hpp"
#include "pallacorde/demand_estimator.hpp"
#include "pallacorde/monitor.hpp"
#include "pallacorde/progress_tracker.hpp"
#include "pallacorde/resource.hpp"
#include "pallacorde/resource_manager.hpp"
#include "pallacorde/safety_checker.hpp"
#include "pallacorde/types.hpp"
#include "conversions/type_casters.hpp"

namespace py = pybind11;

namespace {

using namespace pallacorde;

// Registers `Record` under `name` with only a no-argument constructor, so `Record` must be
// default-constructible and a new Python object starts from its default member values. It hands
// the class object back by value so that the caller can chain its attributes onto it.
template <typename Record>
py::class_<Record> record_class(py::module_& m, const char* name) {
    // pybind11 refuses to register a class under a name the module already holds, so a record
    // named like an exported enumeration member, for instance `Pending`, would make the import
    // fail.
    py::class_<Record> cls(m, name);
    cls.def(py::init<>());
    return cls;
}

// Each enumeration writes its members into the module's namespace by plain assignment as it is
// registered, so a member name repeated by a later enumeration would silently replace the earlier
// one at module scope. The names below are all distinct across enumerations, and
// `_pallacorde.Granted is RequestStatus.Granted` holds because both attributes refer to the same
// member object.
void bind_enumerations(py::module_& m) {
    py::enum_<RequestStatus>(m, "RequestStatus")
        .value("Pending", RequestStatus::Pending)
        .value("Granted", RequestStatus::Granted)
        .value("Denied", RequestStatus::Denied)
        .value("TimedOut", RequestStatus::TimedOut)
        .value("Cancelled", RequestStatus::Cancelled)
        .export_values();

    py::enum_<AgentState>(m, "AgentState")
        .value("Registered", AgentState::Registered)
        .value("Active", AgentState::Active)
        .value("Waiting", AgentState::Waiting)
        .value("Releasing", AgentState::Releasing)
        .value("Deregistered", AgentState::Deregistered)
        .export_values();

    py::enum_<ResourceCategory>(m, "ResourceCategory")
        .value("ApiRateLimit", ResourceCategory::ApiRateLimit)
        .value("TokenBudget", ResourceCategory::TokenBudget)
        .value("ToolSlot", ResourceCategory::ToolSlot)
        .value("MemoryPool", ResourceCategory::MemoryPool)
        .value("DatabaseConn", ResourceCategory::DatabaseConn)
        .value("GpuCompute", ResourceCategory::GpuCompute)
        .value("FileHandle", ResourceCategory::FileHandle)
        .value("NetworkSocket", ResourceCategory::NetworkSocket)
        .value("Custom", ResourceCategory::Custom)
        .export_values();

    py::enum_<DemandMode>(m, "DemandMode")
        .value("Static", DemandMode::Static)
        .value("Adaptive", DemandMode::Adaptive)
        .value("Hybrid", DemandMode::Hybrid)
        .export_values();

    py::enum_<DelegationCycleAction>(m, "DelegationCycleAction")
        .value("NotifyOnly", DelegationCycleAction::NotifyOnly)
        .value("RejectDelegation", DelegationCycleAction::RejectDelegation)
        .value("CancelLatest", DelegationCycleAction::CancelLatest)
        .export_values();

    // All 24 members are exported, so each event name is also a module attribute. For example
    // `_pallacorde.RequestGranted` is the event type while `_pallacorde.Granted` is the request
    // status, and only the prefixes keep the two sets apart.
    py::enum_<EventType>(m, "EventType")
        .value("AgentRegistered", EventType::AgentRegistered)
        .value("AgentDeregistered", EventType::AgentDeregistered)
        .value("ResourceRegistered", EventType::ResourceRegistered)
        .value("ResourceCapacityChanged", EventType::ResourceCapacityChanged)
        .value("RequestSubmitted", EventType::RequestSubmitted)
        .value("RequestGranted", EventType::RequestGranted)
        .value("RequestDenied", EventType::RequestDenied)
        .value("RequestTimedOut", EventType::RequestTimedOut)
        .value("RequestCancelled", EventType::RequestCancelled)
        .value("ResourcesReleased", EventType::ResourcesReleased)
        .value("SafetyCheckPerformed", EventType::SafetyCheckPerformed)
        .value("UnsafeStateDetected", EventType::UnsafeStateDetected)
        .value("QueueSizeChanged", EventType::QueueSizeChanged)
        .value("AgentProgressReported", EventType::AgentProgressReported)
        .value("AgentStalled", EventType::AgentStalled)
        .value("AgentStallResolved", EventType::AgentStallResolved)
        .value("AgentResourcesAutoReleased", EventType::AgentResourcesAutoReleased)
        .value("DelegationReported", EventType::DelegationReported)
        .value("DelegationCompleted", EventType::DelegationCompleted)
        .value("DelegationCancelled", EventType::DelegationCancelled)
        .value("DelegationCycleDetected", EventType::DelegationCycleDetected)
        .value("DemandEstimateUpdated", EventType::DemandEstimateUpdated)
        .value("ProbabilisticSafetyCheck", EventType::ProbabilisticSafetyCheck)
        .value("AdaptiveDemandModeChanged", EventType::AdaptiveDemandModeChanged)
        .export_values();

    using Verbosity = ConsoleMonitor::Verbosity;
    // Verbosity is nested in ConsoleMonitor in C++ but registered on the module, so Python reaches
    // it as `_pallacorde.Verbosity`, and `Quiet`, `Normal`, `Verbose` and `Debug` also become
    // module attributes.
    py::enum_<Verbosity>(m, "Verbosity")
        .value("Quiet", Verbosity::Quiet)
        .value("Normal", Verbosity::Normal)
        .value("Verbose", Verbosity::Verbose)
        .value("Debug", Verbosity::Debug)
        .export_values();
}

// Must run before bind_safety. The DemandEstimator constructor there converts its default
// `AdaptiveConfig()` to a Python object when the constructor is defined, and that conversion needs
// `AdaptiveConfig` registered already.
void bind_configuration_records(py::module_& m) {
    record_class<ProgressConfig>(m, "ProgressConfig")
        .def_readwrite("enabled", &ProgressConfig::enabled)
        .def_readwrite("default_stall_threshold", &ProgressConfig::default_stall_threshold)
        .def_readwrite("check_interval", &ProgressConfig::check_interval)
        .def_readwrite("auto_release_on_stall", &ProgressConfig::auto_release_on_stall);

    record_class<DelegationConfig>(m, "DelegationConfig")
        .def_readwrite("enabled", &DelegationConfig::enabled)
        .def_readwrite("cycle_action", &DelegationConfig::cycle_action);

    // `AdaptiveConfig` is also the type that `DemandEstimator.config()` returns as a view.
    // Assigning these attributes through that view writes the estimator's own settings, while
    // assigning them on a record built here changes only that record.
    record_class<AdaptiveConfig>(m, "AdaptiveConfig")
        .def_readwrite("enabled", &AdaptiveConfig::enabled)
        .def_readwrite("default_confidence_level", &AdaptiveConfig::default_confidence_level)
        .def_readwrite("history_window_size", &AdaptiveConfig::history_window_size)
        .def_readwrite("cold_start_headroom_factor", &AdaptiveConfig::cold_start_headroom_factor)
        .def_readwrite("cold_start_default_demand", &AdaptiveConfig::cold_start_default_demand)
        .def_readwrite("adaptive_headroom_factor", &AdaptiveConfig::adaptive_headroom_factor)
        .def_readwrite("default_demand_mode", &AdaptiveConfig::default_demand_mode);

    // The nested records keep the member binding's reference policy: they read as views into the Config.
    record_class<Config>(m, "Config")
        .def_readwrite("max_agents", &Config::max_agents)
        .def_readwrite("max_resource_types", &Config::max_resource_types)
        .def_readwrite("max_queue_size", &Config::max_queue_size)
        .def_readwrite("default_request_timeout", &Config::default_request_timeout)
        .def_readwrite("processor_poll_interval", &Config::processor_poll_interval)
        .def_readwrite("snapshot_interval", &Config::snapshot_interval)
        .def_readwrite("enable_timeout_expiration", &Config::enable_timeout_expiration)
        .def_readwrite("starvation_threshold", &Config::starvation_threshold)
        .def_readwrite("thread_safe", &Config::thread_safe)
        .def_readwrite("progress", &Config::progress)
        .def_readwrite("delegation", &Config::delegation)
        .def_readwrite("adaptive", &Config::adaptive);
}

// Each field reads as a new Python object, so an in-place change to what `inp.total` returns edits
// only that copy and leaves the record as it was. Assigning a whole new value is what writes the
// field.
void bind_safety_check_records(py::module_& m) {
    record_class<SafetyCheckInput>(m, "SafetyCheckInput")
        .def_readwrite("total", &SafetyCheckInput::total)
        .def_readwrite("available", &SafetyCheckInput::available)
        .def_readwrite("allocation", &SafetyCheckInput::allocation)
        .def_readwrite("max_need", &SafetyCheckInput::max_need);

    record_class<SafetyCheckResult>(m, "SafetyCheckResult")
        .def_readwrite("is_safe", &SafetyCheckResult::is_safe)
        .def_readwrite("safe_sequence", &SafetyCheckResult::safe_sequence)
        .def_readwrite("reason", &SafetyCheckResult::reason);
}

// Registered after the safety-check records, so a field of one of those types is named by its
// Python class in the generated signatures; the snapshot below relies on the same ordering.
void bind_monitoring_records(py::module_& m) {
    record_class<MonitorEvent>(m, "MonitorEvent")
        .def_readwrite("type", &MonitorEvent::type)
        .def_readwrite("timestamp", &MonitorEvent::timestamp)
        .def_readwrite("message", &MonitorEvent::message)
        .def_readwrite("agent_id", &MonitorEvent::agent_id)
        .def_readwrite("resource_type", &MonitorEvent::resource_type)
        .def_readwrite("request_id", &MonitorEvent::request_id)
        .def_readwrite("quantity", &MonitorEvent::quantity)
        .def_readwrite("safety_result", &MonitorEvent::safety_result)
        .def_readwrite("target_agent_id", &MonitorEvent::target_agent_id)
        .def_readwrite("cycle_path", &MonitorEvent::cycle_path);

    // The snapshot's class comes first and its attributes after the agent entries' class, so that the signature of
    // `agents` can name that class.
    auto snapshot = record_class<SystemSnapshot>(m, "SystemSnapshot");
    record_class<AgentAllocationSnapshot>(m, "AgentAllocationSnapshot")
        .def_readwrite("agent_id", &AgentAllocationSnapshot::agent_id)
        .def_readwrite("name", &AgentAllocationSnapshot::name)
        .def_readwrite("priority", &AgentAllocationSnapshot::priority)
        .def_readwrite("state", &AgentAllocationSnapshot::state)
        .def_readwrite("allocation", &AgentAllocationSnapshot::allocation)
        .def_readwrite("max_claim", &AgentAllocationSnapshot::max_claim);
    // Because `agents` reads with the copy policy, `snap.agents[0].priority = 5` changes an entry
    // of a fresh list and not the snapshot. To write back, assign a whole list to `snap.agents`,
    // which replaces the C++ vector.
    snapshot.def_readwrite("timestamp", &SystemSnapshot::timestamp)
        .def_readwrite("total_resources", &SystemSnapshot::total_resources)
        .def_readwrite("available_resources", &SystemSnapshot::available_resources)
        // Copies of the entries: the member binding's references would point into the vector and dangle once it is
        // reassigned.
        .def_readwrite("agents", &SystemSnapshot::agents, py::return_value_policy::copy)
        .def_readwrite("pending_requests", &SystemSnapshot::pending_requests)
        .def_readwrite("is_safe", &SystemSnapshot::is_safe);
}

// The binding checks no values: assigning `from_agent` or `to_agent` stores whatever converts to
// the field's C++ type, so a record built in Python can name agents that were never registered.
void bind_delegation_records(py::module_& m) {
    record_class<DelegationInfo>(m, "DelegationInfo")
        .def_readwrite("from_agent", &DelegationInfo::from_agent)
        .def_readwrite("to_agent", &DelegationInfo::to_agent)
        .def_readwrite("task_description", &DelegationInfo::task_description)
        .def_readwrite("timestamp", &DelegationInfo::timestamp);

    record_class<DelegationResult>(m, "DelegationResult")
        .def_readwrite("accepted", &DelegationResult::accepted)
        .def_readwrite("cycle_detected", &DelegationResult::cycle_detected)
        .def_readwrite("cycle_path", &DelegationResult::cycle_path);
}

// Each read of `estimated_max_needs` converts the whole field again, so code that uses it
// repeatedly, such as a loop, should read it once into a local.
void bind_probabilistic_result(py::module_& m) {
    record_class<ProbabilisticSafetyResult>(m, "ProbabilisticSafetyResult")
        .def_readwrite("is_safe", &ProbabilisticSafetyResult::is_safe)
        .def_readwrite("confidence_level", &ProbabilisticSafetyResult::confidence_level)
        .def_readwrite("max_safe_confidence", &ProbabilisticSafetyResult::max_safe_confidence)
        .def_readwrite("safe_sequence", &ProbabilisticSafetyResult::safe_sequence)
        .def_readwrite("reason", &ProbabilisticSafetyResult::reason)
        .def_readwrite("estimated_max_needs", &ProbabilisticSafetyResult::estimated_max_needs);
}

// Unlike the other records, UsageStats also binds three methods. `mean`, `variance` and `stddev`
// are called, as in `stats.mean()`, and run on this record, so they see any field written from
// Python before the call.
void bind_statistics_and_request_records(py::module_& m) {
    record_class<UsageStats>(m, "UsageStats")
        .def_readwrite("count", &UsageStats::count)
        .def_readwrite("sum", &UsageStats::sum)
        .def_readwrite("sum_sq", &UsageStats::sum_sq)
        .def_readwrite("max_single_request", &UsageStats::max_single_request)
        .def_readwrite("max_cumulative", &UsageStats::max_cumulative)
        .def_readwrite("window", &UsageStats::window)
        .def_readwrite("window_head", &UsageStats::window_head)
        .def_readwrite("window_count", &UsageStats::window_count)
        .def("mean", &UsageStats::mean)
        .def("variance", &UsageStats::variance)
        .def("stddev", &UsageStats::stddev);

    record_class<ProgressRecord>(m, "ProgressRecord")
        .def_readwrite("metrics", &ProgressRecord::metrics)
        .def_readwrite("last_update", &ProgressRecord::last_update)
        .def_readwrite("stall_threshold", &ProgressRecord::stall_threshold)
        .def_readwrite("is_stalled", &ProgressRecord::is_stalled);

    // `callback` goes through pybind11's std::function conversion: a Python callable is held by a wrapper that takes
    // the interpreter lock for every call, copy and release, so the library may copy, call and drop it on any thread.
    record_class<ResourceRequest>(m, "ResourceRequest")
        .def_readwrite("id", &ResourceRequest::id)
        .def_readwrite("agent_id", &ResourceRequest::agent_id)
        .def_readwrite("resource_type", &ResourceRequest::resource_type)
        .def_readwrite("quantity", &ResourceRequest::quantity)
        .def_readwrite("priority", &ResourceRequest::priority)
        .def_readwrite("timeout", &ResourceRequest::timeout)
        .def_readwrite("callback", &ResourceRequest::callback)
        .def_readwrite("submitted_at", &ResourceRequest::submitted_at);

    using Metrics = MetricsMonitor::Metrics;
    // Metrics is nested in MetricsMonitor in C++ and, like Verbosity, is registered at module
    // scope. The name `Metrics` is therefore taken in the module, and a later class that used it
    // would fail to register.
    record_class<Metrics>(m, "Metrics")
        .def_readwrite("total_requests", &Metrics::total_requests)
        .def_readwrite("granted_requests", &Metrics::granted_requests)
        .def_readwrite("denied_requests", &Metrics::denied_requests)
        .def_readwrite("timed_out_requests", &Metrics::timed_out_requests)
        .def_readwrite("average_wait_time_ms", &Metrics::average_wait_time_ms)
        .def_readwrite("safety_check_avg_duration_us", &Metrics::safety_check_avg_duration_us)
        .def_readwrite("unsafe_state_detections", &Metrics::unsafe_state_detections)
        .def_readwrite("resource_utilization_percent", &Metrics::resource_utilization_percent);
}

// Each constant is converted to a Python object once, here at import. Reassigning
// `_pallacorde.PRIORITY_HIGH` from Python rebinds the module attribute only and leaves the C++
// constant unchanged. These assignments overwrite any existing attribute without complaint, unlike
// class registration.
void bind_priority_constants(py::module_& m) {
    m.attr("PRIORITY_LOW") = PRIORITY_LOW;
    m.attr("PRIORITY_NORMAL") = PRIORITY_NORMAL;
    m.attr("PRIORITY_HIGH") = PRIORITY_HIGH;
    m.attr("PRIORITY_CRITICAL") = PRIORITY_CRITICAL;
}

}  // namespace

// Runs first in the module's initialisation, before the exception classes and the other groups,
// which use these enumerations and records as arguments, results and defaults. Moving
// bind_configuration_records after any definition that names AdaptiveConfig as a default would
// break that definition.
void pallacorde::python::bind_types(py::module_& m) {
    bind_enumerations(m);
    bind_configuration_records(m);
    bind_safety_check_records(m);
    bind_monitoring_records(m);
    bind_delegation_records(m);
    bind_probabilistic_result(m);
    bind_statistics_and_request_records(m);
    bind_priority_constants(m);
}
