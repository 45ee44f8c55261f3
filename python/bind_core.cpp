// Python classes of the core group: Resource and Agent (first), then the resource manager's classes.
#include <cstdint>
#include <string>

#include "bindings.hpp"
#include "pallacorde/resource.hpp"
#include "pallacorde/types.hpp"
#include "type_casters.hpp"

namespace py = pybind11;

namespace {

using pallacorde::Agent;
using pallacorde::AgentState;
using pallacorde::Resource;
using pallacorde::ResourceCategory;

// Gives each AgentState its enumerator name; a value cast from an integer outside 0 to 4 matches
// no case and falls through to "Unknown".
std::string agent_state_name(AgentState state) {
    switch (state) {
        case AgentState::Registered:
            return "Registered";
        case AgentState::Active:
            return "Active";
        case AgentState::Waiting:
            return "Waiting";
        case AgentState::Releasing:
            return "Releasing";
        case AgentState::Deregistered:
            return "Deregistered";
    }
    return "Unknown";
}

// Builds the Python repr from id, name and capacity, for example <Resource id=3 name='gpu'
// capacity=8>; the name is inserted as is, quotes included.
std::string resource_repr(const Resource& resource) {
    return "<Resource id=" + std::to_string(resource.id()) + " name='" + resource.name() +
           "' capacity=" + std::to_string(resource.total_capacity()) + ">";
}

// Builds the same shape for agents, with the state spelled by agent_state_name, for example <Agent
// id=1 name='planner' state=Waiting>.
std::string agent_repr(const Agent& agent) {
    return "<Agent id=" + std::to_string(agent.id()) + " name='" + agent.name() +
           "' state=" + agent_state_name(agent.state()) + ">";
}

// Exposes Resource with a keyword constructor and one Python method per accessor or setter, each
// under its C++ name; the repr comes from resource_repr.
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

// Agent's constructor lets priority be left out, in which case it is PRIORITY_NORMAL, 50; the
// other methods map one to one onto Agent.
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

}  // namespace

// Adds Resource and then Agent to the given module; neither binding releases the interpreter lock.
void bind_core(py::module_& m) {
    bind_resource(m);
    bind_agent(m);
}
