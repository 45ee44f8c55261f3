// The submodule `ai`: descriptors of AI-specific resources that turn themselves into a Resource.
//
// Every method keeps the interpreter lock: the descriptors have no locks and never call back into Python.
#include <cstdint>
#include <string>

#include "bindings/bindings.hpp"
#include "pallacorde/ai/memory_pool.hpp"
#include "pallacorde/ai/rate_limiter.hpp"
#include "pallacorde/ai/token_budget.hpp"
#include "pallacorde/ai/tool_slot.hpp"
#include "pallacorde/types.hpp"
#include "conversions/type_casters.hpp"

namespace py = pybind11;

namespace {

using pallacorde::Duration;
using pallacorde::ai::MemoryPool;
using pallacorde::ai::RateLimiter;
using pallacorde::ai::TokenBudget;
using pallacorde::ai::ToolSlot;

// Registers TokenBudget in the ai submodule with a four-argument keyword constructor (id, name,
// tokens per window, window length). as_resource returns the budget in its Resource form, and the
// remaining methods read or set its fields.
void bind_token_budget(py::module_& ai) {
    py::class_<TokenBudget>(ai, "TokenBudget")
        .def(py::init<std::uint64_t, std::string, std::int64_t, Duration>(), py::arg("id"), py::arg("name"),
             py::arg("total_tokens_per_window"), py::arg("window_duration"))
        .def("as_resource", &TokenBudget::as_resource)
        .def("total_tokens_per_window", &TokenBudget::total_tokens_per_window)
        .def("window_duration", &TokenBudget::window_duration)
        .def("tokens_per_second_rate", &TokenBudget::tokens_per_second_rate)
        .def("set_input_output_ratio", &TokenBudget::set_input_output_ratio, py::arg("input_fraction"))
        .def("input_output_ratio", &TokenBudget::input_output_ratio)
        .def("id", &TokenBudget::id)
        .def("name", &TokenBudget::name);
}

// The class object is created first so that WindowType can be nested inside it before the
// constructor, whose signature names that enumeration, is defined.
void bind_rate_limiter(py::module_& ai) {
    py::class_<RateLimiter> cls(ai, "RateLimiter");
    // export_values also places each member on RateLimiter itself, so RateLimiter.PerMinute and
    // RateLimiter.WindowType.PerMinute are the same value.
    py::enum_<RateLimiter::WindowType>(cls, "WindowType")
        .value("PerSecond", RateLimiter::WindowType::PerSecond)
        .value("PerMinute", RateLimiter::WindowType::PerMinute)
        .value("PerHour", RateLimiter::WindowType::PerHour)
        .value("PerDay", RateLimiter::WindowType::PerDay)
        .export_values();
    // The constructor takes the window as a WindowType member. add_endpoint_sublimit takes an
    // endpoint and its own limit, and endpoint_sublimits returns what was added.
    cls.def(py::init<std::uint64_t, std::string, std::int64_t, RateLimiter::WindowType>(), py::arg("id"),
            py::arg("api_name"), py::arg("requests_per_window"), py::arg("window"))
        .def("as_resource", &RateLimiter::as_resource)
        .def("window_type", &RateLimiter::window_type)
        .def("requests_per_window", &RateLimiter::requests_per_window)
        .def("set_burst_allowance", &RateLimiter::set_burst_allowance, py::arg("burst_extra"))
        .def("burst_allowance", &RateLimiter::burst_allowance)
        .def("add_endpoint_sublimit", &RateLimiter::add_endpoint_sublimit, py::arg("endpoint"), py::arg("limit"))
        .def("endpoint_sublimits", &RateLimiter::endpoint_sublimits)
        .def("id", &RateLimiter::id)
        .def("api_name", &RateLimiter::api_name);
}

// Binds ToolSlot with the same two-step pattern: the class comes first, then its nested AccessMode
// enumeration, then the constructor that uses it.
void bind_tool_slot(py::module_& ai) {
    py::class_<ToolSlot> cls(ai, "ToolSlot");
    py::enum_<ToolSlot::AccessMode>(cls, "AccessMode")
        .value("Exclusive", ToolSlot::AccessMode::Exclusive)
        .value("SharedRead", ToolSlot::AccessMode::SharedRead)
        .value("Concurrent", ToolSlot::AccessMode::Concurrent)
        .export_values();
    // max_concurrent_users defaults to 1, so ToolSlot(id, name, mode) gives a slot for one user
    // unless a larger count is passed.
    cls.def(py::init<std::uint64_t, std::string, ToolSlot::AccessMode, std::int64_t>(), py::arg("id"),
            py::arg("tool_name"), py::arg("mode"), py::arg("max_concurrent_users") = 1)
        .def("as_resource", &ToolSlot::as_resource)
        .def("access_mode", &ToolSlot::access_mode)
        .def("tool_name", &ToolSlot::tool_name)
        .def("max_concurrent_users", &ToolSlot::max_concurrent_users)
        .def("set_estimated_usage_duration", &ToolSlot::set_estimated_usage_duration, py::arg("d"))
        .def("estimated_usage_duration", &ToolSlot::estimated_usage_duration)
        .def("set_fallback_tool", &ToolSlot::set_fallback_tool, py::arg("fallback"))
        .def("fallback_tool", &ToolSlot::fallback_tool)
        .def("id", &ToolSlot::id);
}

// Binds MemoryPool with its nested MemoryUnit enumeration. unit returns the enumerator and
// unit_name returns its text; the eviction policy is set and read by name.
void bind_memory_pool(py::module_& ai) {
    py::class_<MemoryPool> cls(ai, "MemoryPool");
    py::enum_<MemoryPool::MemoryUnit>(cls, "MemoryUnit")
        .value("Bytes", MemoryPool::MemoryUnit::Bytes)
        .value("Kilobytes", MemoryPool::MemoryUnit::Kilobytes)
        .value("Megabytes", MemoryPool::MemoryUnit::Megabytes)
        .value("Tokens", MemoryPool::MemoryUnit::Tokens)
        .value("Entries", MemoryPool::MemoryUnit::Entries)
        .export_values();
    // The capacity is counted in the unit given here, for example 512 with Megabytes or 2000 with
    // Entries.
    cls.def(py::init<std::uint64_t, std::string, std::int64_t, MemoryPool::MemoryUnit>(), py::arg("id"),
            py::arg("name"), py::arg("total_capacity"), py::arg("unit"))
        .def("as_resource", &MemoryPool::as_resource)
        .def("unit", &MemoryPool::unit)
        .def("unit_name", &MemoryPool::unit_name)
        .def("set_eviction_policy", &MemoryPool::set_eviction_policy, py::arg("policy_name"))
        .def("eviction_policy", &MemoryPool::eviction_policy)
        .def("set_fragmentation_threshold", &MemoryPool::set_fragmentation_threshold, py::arg("threshold"))
        .def("fragmentation_threshold", &MemoryPool::fragmentation_threshold)
        .def("id", &MemoryPool::id)
        .def("name", &MemoryPool::name);
}

}  // namespace

// Creates the ai submodule, then binds the four descriptor classes in it; each binding registers
// its nested enumeration before the constructor that uses it.
void pallacorde::python::bind_ai(py::module_& m) {
    // def_submodule takes the parent's name, enters "<parent>.ai" in sys.modules (or reuses the module found
    // there), sets the doc string, copies the parent's __file__ when it has one and sets the attribute `ai`.
    py::module_ ai = m.def_submodule("ai", "AI-specific resource types");
    // The four bindings do not depend on each other, so their order only sets the order in which
    // the classes are registered.
    bind_token_budget(ai);
    bind_rate_limiter(ai);
    bind_tool_slot(ai);
    bind_memory_pool(ai);
}
