// Python classes of the scheduling policies: the subclassable SchedulingPolicy and the five built-in policies.
#include <vector>

#include "bindings/bindings.hpp"
#include "pallacorde/scheduling_policy.hpp"
#include "pallacorde/types.hpp"
#include "held/trampolines.hpp"
#include "conversions/type_casters.hpp"

namespace py = pybind11;

namespace {

using pallacorde::SchedulingPolicy;

// Every class carries the same two methods; both dispatch virtually, so on a Python subclass of
// SchedulingPolicy they reach its overrides through the trampoline. They keep the interpreter lock: the
// built-in policies take no lock, and a Python override needs the lock anyway.
template <typename Class>
void def_policy_methods(Class& cls) {
    cls.def("prioritize", &SchedulingPolicy::prioritize).def("name", &SchedulingPolicy::name);
}

template <typename Policy>
void bind_builtin_policy(py::module_& m, const char* python_name) {
    py::class_<Policy, SchedulingPolicy, py::smart_holder> cls(m, python_name);
    cls.def(py::init<>());
    def_policy_methods(cls);
}

}  // namespace

void pallacorde::python::bind_policies(py::module_& m) {
    py::class_<SchedulingPolicy, pallacorde::python::PySchedulingPolicy, py::smart_holder> base(m, "SchedulingPolicy");
    base.def(py::init<>());
    def_policy_methods(base);

    bind_builtin_policy<pallacorde::FifoPolicy>(m, "FifoPolicy");
    bind_builtin_policy<pallacorde::PriorityPolicy>(m, "PriorityPolicy");
    bind_builtin_policy<pallacorde::ShortestNeedPolicy>(m, "ShortestNeedPolicy");
    bind_builtin_policy<pallacorde::DeadlinePolicy>(m, "DeadlinePolicy");
    bind_builtin_policy<pallacorde::FairnessPolicy>(m, "FairnessPolicy");
}
