// Python classes of the core group: Resource and Agent (first), then FutureRequestStatus and ResourceManager.
//
// The manager's methods convert their arguments with the interpreter lock held, release it while the library
// runs (so that monitors, policies and callbacks entered on the library's threads can take it), and convert the
// results once it is back. The blocking, adaptive, batch and release methods release it only when the library has to
// wait; all but the batch take plain positional calls past pybind11's dispatch (positional_calls.hpp). Every Python
// object that the library keeps (monitor, policy, request callable) is held as a reference of the manager
// (held_objects.hpp). Each method is a program call (program_call.hpp); the interpreter lock (interpreter_lock.hpp),
// forked children (forked_process.hpp) and how the manager lives and ends (manager_lifetimes.hpp) are handled apart.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "bindings/bindings.hpp"
#include "held/future_request_status.hpp"
#include "held/held_objects.hpp"
#include "host/interpreter_lock.hpp"
#include "host/manager_lifetimes.hpp"
#include "pallacorde/monitor.hpp"
#include "pallacorde/resource.hpp"
#include "pallacorde/resource_manager.hpp"
#include "pallacorde/scheduling_policy.hpp"
#include "pallacorde/types.hpp"
#include "conversions/positional_calls.hpp"
#include "host/program_call.hpp"
#include "host/raised_in_python.hpp"
#include "conversions/type_casters.hpp"

namespace py = pybind11;

namespace {

using pallacorde::Agent;
using pallacorde::AgentId;
using pallacorde::Duration;
using pallacorde::Monitor;
using pallacorde::RequestStatus;
using pallacorde::Resource;
using pallacorde::ResourceCategory;
using pallacorde::ResourceManager;
using pallacorde::ResourceTypeId;
using pallacorde::SchedulingPolicy;
using pallacorde::Units;
using namespace pallacorde::python;

// Builds the Resource repr, for example <Resource id=3 name='gpu' capacity=8>.
std::string resource_repr(const Resource& resource) {
    return "<Resource id=" + std::to_string(resource.id()) + " name='" + resource.name() +
           "' capacity=" + std::to_string(resource.total_capacity()) + ">";
}

// The library's agent_state_name returns a string_view, which is turned into std::string so it can
// join the concatenation; an unnamed state prints as Unknown.
std::string agent_repr(const Agent& agent) {
    return "<Agent id=" + std::to_string(agent.id()) + " name='" + agent.name() +
           "' state=" + std::string(pallacorde::agent_state_name(agent.state())) + ">";
}

// Registers Resource in the core module with a keyword constructor and one method per accessor or
// setter; none of them releases the interpreter lock.
void bind_resource(py::module_& m) {
    py::class_<Resource>(m, "Resource")
        .def(py::init<std::uint64_t, std::string, ResourceCategory, std::int64_t>(), py::arg("id"), py::arg("name"),
             py::arg("category"), py::arg("total_capacity"))
        .def("id", &Resource::id)
        .def("name", &Resource::name)
        .def("category", &Resource::category)
        .def("total_capacity", &Resource::total_capacity)
        .def("allocated", &Resource::allocated)
        .def("available", &Resource::available)
        .def("set_total_capacity", &Resource::set_total_capacity, py::arg("new_capacity"))
        .def("set_replenish_interval", &Resource::set_replenish_interval, py::arg("interval"))
        .def("replenish_interval", &Resource::replenish_interval)
        .def("set_cost_per_unit", &Resource::set_cost_per_unit, py::arg("cost"))
        .def("cost_per_unit", &Resource::cost_per_unit)
        .def("__repr__", &resource_repr);
}

// Registers Agent; priority may be left out and then defaults to PRIORITY_NORMAL, 50.
void bind_agent(py::module_& m) {
    py::class_<Agent>(m, "Agent")
        .def(py::init<std::uint64_t, std::string, int>(), py::arg("id"), py::arg("name"),
             py::arg("priority") = pallacorde::PRIORITY_NORMAL)
        .def("id", &Agent::id)
        .def("name", &Agent::name)
        .def("priority", &Agent::priority)
        .def("state", &Agent::state)
        .def("set_priority", &Agent::set_priority, py::arg("p"))
        .def("declare_max_need", &Agent::declare_max_need, py::arg("resource_type"), py::arg("max_qty"))
        .def("max_needs", &Agent::max_needs)
        .def("current_allocation", &Agent::current_allocation)
        .def("remaining_need", &Agent::remaining_need, py::arg("resource_type"))
        .def("set_model_identifier", &Agent::set_model_identifier, py::arg("model_id"))
        .def("model_identifier", &Agent::model_identifier)
        .def("set_task_description", &Agent::set_task_description, py::arg("desc"))
        .def("task_description", &Agent::task_description)
        .def("__repr__", &agent_repr);
}

// A bound method of the manager that runs with the interpreter lock released. Its parameters are taken by value,
// so the arguments are copied out of their Python objects before the lock is released.
template <typename Result, typename... Args>
auto method_without_interpreter_lock(Result (ResourceManager::*method)(Args...)) {
    // The lambda's parameters are decayed copies: a method taking const Resource& receives a
    // Resource by value, which pybind11 fills from the Python object while the lock is still held.
    return [method](ResourceManager& self, std::decay_t<Args>... args) -> Result {
        // The ProgramCall lives for the whole call, lock release included, and ends only after the
        // result has been returned.
        const ProgramCall call(self);
        // Each copied argument is used once, so it is moved into the method; the result travels
        // back through without_interpreter_lock and is converted to Python after the lock is
        // retaken.
        return without_interpreter_lock([&] { return (self.*method)(std::move(args)...); });
    };
}

// This const overload serves const members, such as the two check_safety_probabilistic overloads
// selected below with py::const_.
template <typename Result, typename... Args>
auto method_without_interpreter_lock(Result (ResourceManager::*method)(Args...) const) {
    return [method](const ResourceManager& self, std::decay_t<Args>... args) -> Result {
        const ProgramCall call(self);
        return without_interpreter_lock([&] { return (self.*method)(std::move(args)...); });
    };
}

// Registers a request whose outcome is reported to a Python callable; a timeout of None reaches
// the library as an empty optional.
pallacorde::RequestId request_with_callback(ResourceManager& self, AgentId agent_id, ResourceTypeId resource_type,
                                            Units quantity, const py::function& callback,
                                            std::optional<Duration> timeout) {
    const ProgramCall call(self);
    // The PythonCallback is built while the lock is held and is tied to the manager, so the
    // manager keeps a reference to the callable for as long as it holds the request.
    pallacorde::RequestCallback on_done = [python = PythonCallback<pallacorde::RequestId, RequestStatus>(
                                               &self, callback)](pallacorde::RequestId id, RequestStatus status) {
        // An exception raised by the callable is labelled with its request, for example "request
        // callback of request 7" for id 7.
        naming_python_errors([id] { return "request callback of request " + std::to_string(id); },
                             [&] { python(id, status); });
    };
    // The lock is released only around the library call; on_done is moved in, so nothing outside
    // the library keeps the callback after this point.
    return without_interpreter_lock([&] {
        return self.request_resources_callback(agent_id, resource_type, quantity, std::move(on_done), timeout);
    });
}

// None clears the monitor.
void set_monitor(ResourceManager& self, Monitor* monitor) {
    // The ProgramCall is opened before the monitor is converted, so the conversion also falls
    // within the call.
    const ProgramCall call(self);
    // The monitor reference is taken while the interpreter lock is still held; a null monitor
    // yields an empty holder, which clears the manager's monitor.
    auto held = hold_monitor(&self, monitor);
    without_interpreter_lock([&] { self.set_monitor(std::move(held)); });
}

// None leaves the current policy in place.
void set_policy(ResourceManager& self, SchedulingPolicy* policy) {
    // The ProgramCall is opened even when the policy is None, so a call that changes nothing still
    // counts as a call.
    const ProgramCall call(self);
    if (!policy) return;
    // The bridge is built under the lock from the Python policy object and the manager, and the
    // manager then owns it.
    auto bridge = std::make_unique<PolicyBridge>(&self, *policy);
    // Ownership of the bridge moves to the manager, which replaces its previous scheduling policy
    // with it.
    without_interpreter_lock([&] { self.set_scheduling_policy(std::move(bridge)); });
}

// Methods that may wait use with_gil_until_blocking, and the rest release the lock around the
// whole library call. The two release_all_resources overloads are tried in order, so
// release_all_resources(5) fails the two-argument form and then matches the one-argument form.
void bind_manager(py::module_& m) {
    using Manager = ResourceManager;
    // One keyword default is shared by every method that has a timeout; None converts to an empty
    // optional Duration.
    const auto timeout = py::arg("timeout") = py::none();
    // The manager is built by make_manager and kept in a ManagerHolder. The Config() default is
    // shown under that text in the generated signature.
    py::class_<Manager, ManagerHolder>(m, "ResourceManager", collectable_manager())
        .def(py::init(&make_manager), py::arg_v("config", pallacorde::Config{}, "Config()"))
        .def("register_resource", method_without_interpreter_lock(&Manager::register_resource), py::arg("resource"))
        .def("unregister_resource", method_without_interpreter_lock(&Manager::unregister_resource), py::arg("id"))
        .def("adjust_resource_capacity", method_without_interpreter_lock(&Manager::adjust_resource_capacity),
             py::arg("id"), py::arg("new_capacity"))
        .def("get_resource", method_without_interpreter_lock(&Manager::get_resource), py::arg("id"))
        .def("get_all_resources", method_without_interpreter_lock(&Manager::get_all_resources))
        .def("register_agent", method_without_interpreter_lock(&Manager::register_agent), py::arg("agent"))
        .def("deregister_agent", method_without_interpreter_lock(&Manager::deregister_agent), py::arg("id"))
        .def("update_agent_max_claim", method_without_interpreter_lock(&Manager::update_agent_max_claim), py::arg("id"),
             py::arg("resource_type"), py::arg("new_max"))
        .def("get_agent", method_without_interpreter_lock(&Manager::get_agent), py::arg("id"))
        .def("get_all_agents", method_without_interpreter_lock(&Manager::get_all_agents))
        .def("agent_count", method_without_interpreter_lock(&Manager::agent_count))
        .def("request_resources", with_gil_until_blocking(&Manager::request_resources), py::arg("agent_id"),
             py::arg("resource_type"), py::arg("quantity"), timeout)
        .def("request_resources_batch", with_gil_until_blocking(&Manager::request_resources_batch), py::arg("agent_id"),
             py::arg("requests"), timeout)
        .def("request_resources_async", &request_async, py::arg("agent_id"), py::arg("resource_type"),
             py::arg("quantity"), timeout)
        .def("request_resources_callback", &request_with_callback, py::arg("agent_id"), py::arg("resource_type"),
             py::arg("quantity"), py::arg("callback"), timeout)
        .def("release_resources", with_gil_until_blocking(&Manager::release_resources), py::arg("agent_id"),
             py::arg("resource_type"), py::arg("quantity"))
        .def("release_all_resources",
             with_gil_until_blocking(py::overload_cast<AgentId, ResourceTypeId>(&Manager::release_all_resources)),
             py::arg("agent_id"), py::arg("resource_type"))
        .def("release_all_resources",
             with_gil_until_blocking(py::overload_cast<AgentId>(&Manager::release_all_resources)), py::arg("agent_id"))
        .def("is_safe", method_without_interpreter_lock(&Manager::is_safe))
        .def("get_snapshot", method_without_interpreter_lock(&Manager::get_snapshot))
        .def("pending_request_count", method_without_interpreter_lock(&Manager::pending_request_count))
        .def("report_progress", method_without_interpreter_lock(&Manager::report_progress),
             py::arg("id"), py::arg("metric"), py::arg("value"))
        .def("set_agent_stall_threshold", method_without_interpreter_lock(&Manager::set_agent_stall_threshold),
             py::arg("id"), py::arg("threshold"))
        .def("is_agent_stalled", method_without_interpreter_lock(&Manager::is_agent_stalled), py::arg("id"))
        .def("get_stalled_agents", method_without_interpreter_lock(&Manager::get_stalled_agents))
        .def("report_delegation", method_without_interpreter_lock(&Manager::report_delegation),
             py::arg("from_agent"), py::arg("to_agent"), py::arg("task_desc") = std::string())
        .def("complete_delegation", method_without_interpreter_lock(&Manager::complete_delegation),
             py::arg("from_agent"), py::arg("to_agent"))
        .def("cancel_delegation", method_without_interpreter_lock(&Manager::cancel_delegation),
             py::arg("from_agent"), py::arg("to_agent"))
        .def("get_all_delegations", method_without_interpreter_lock(&Manager::get_all_delegations))
        .def("find_delegation_cycle", method_without_interpreter_lock(&Manager::find_delegation_cycle))
        .def("set_agent_demand_mode", method_without_interpreter_lock(&Manager::set_agent_demand_mode),
             py::arg("id"), py::arg("mode"))
        .def("check_safety_probabilistic",
             method_without_interpreter_lock(
                 py::overload_cast<double>(&Manager::check_safety_probabilistic, py::const_)),
             py::arg("confidence"))
        .def("check_safety_probabilistic",
             method_without_interpreter_lock(py::overload_cast<>(&Manager::check_safety_probabilistic, py::const_)))
        .def("request_resources_adaptive", with_gil_until_blocking(&Manager::request_resources_adaptive),
             py::arg("agent_id"), py::arg("resource_type"), py::arg("quantity"), timeout)
        .def("set_monitor", &set_monitor, py::arg("monitor"))
        .def("set_scheduling_policy", &set_policy, py::arg("policy"))
        .def("start", &start_manager)
        .def("stop", &stop_manager)
        .def("is_running", [](const Manager& self) {
            // is_running is the only method bound here that keeps the interpreter lock for the
            // whole call.
            const ProgramCall call(self);
            return self.is_running();
        });
    // The calls a request loop makes most skip pybind11's dispatch when their arguments are plain.
    using pallacorde::python::speed_up_positional_calls;
    // The class object is fetched only after every def above has run, so the methods to be
    // replaced already exist on it.
    const py::object manager_class = m.attr("ResourceManager");
    // Each template argument names the library member whose positional fast path is installed
    // under the Python method of the given name.
    speed_up_positional_calls<&Manager::request_resources>(manager_class, "request_resources");
    speed_up_positional_calls<&Manager::request_resources_adaptive>(manager_class, "request_resources_adaptive");
    speed_up_positional_calls<&Manager::release_resources>(manager_class, "release_resources");
}

}  // namespace

// Resource and Agent come first, then the future type, then the manager; the last two calls run
// only after all four classes are in the module.
void pallacorde::python::bind_core(py::module_& m) {
    bind_resource(m);
    bind_agent(m);
    bind_future(m);
    bind_manager(m);
    prepare_for_the_host();
    report_dropped_exceptions_to_python();
}
