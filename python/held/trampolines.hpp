#pragma once

// Trampolines that carry the library's calls of Monitor and SchedulingPolicy into Python subclasses.
//
// Both classes are bound with pybind11's smart holder (`py::smart_holder`) and the trampolines derive from
// `py::trampoline_self_life_support`. A `std::shared_ptr<Monitor>` or `std::shared_ptr<SchedulingPolicy>`
// converted from a Python subclass instance therefore owns a reference to that Python object: the object and
// its overrides stay alive as long as any library holder keeps the pointer, also when Python dropped it at
// once, and the last release drops the Python reference with the interpreter lock taken.
//
// Every override takes the interpreter lock itself and hands Python copies of its arguments; a thread that the
// interpreter ends inside the override, as it finalises, is parked there (interpreter_lock.hpp). A method that has
// no Python override, or whose override is being run for the same object (a Python override calling the base
// class), fails with "Tried to call pure virtual function ..." instead of recursing. A Python exception leaves an
// override named after the method (raised_in_python.hpp); a result that does not convert leaves it as a TypeError
// that names the method and what it returned.

#include <stdexcept>
#include <string>
#include <vector>

#include "held/held_objects.hpp"
#include "host/interpreter_lock.hpp"
#include "pallacorde/monitor.hpp"
#include "pallacorde/scheduling_policy.hpp"
#include "pallacorde/types.hpp"
#include "host/raised_in_python.hpp"
#include "conversions/type_casters.hpp"

namespace pallacorde::python {

// The Python override of `name` on the object that owns `self`, or the standard error of a call of a pure virtual
// function. The interpreter lock must be held, also while the error is raised.
template <typename Base>
pybind11::function require_override(const Base* self, const char* name, const char* qualified_name) {
    pybind11::function override = pybind11::get_override(self, name);
    if (!override) {
        throw std::runtime_error(std::string("Tried to call pure virtual function \"") + qualified_name + "\"");
    }
    return override;
}

// The name Python gives the type of `object` in its own messages ("NoneType", "list").
inline std::string type_name(pybind11::handle object) {
    return Py_TYPE(object.ptr())->tp_name;
}

// What the Python override `method` returned, converted to `T`. A result that does not convert fails with a
// TypeError that names the method, what it must return (`expected`) and what it returned, as `described` tells it.
// pybind11's list conversion accepts None for an element of a class type and fails only when the element is used,
// with a reference_cast_error; that fails the same way.
template <typename T, typename Describe>
T cast_result(const pybind11::object& result, const char* method, const char* expected, Describe&& described) {
    try {
        return result.cast<T>();
    } catch (const pybind11::cast_error&) {
    } catch (const pybind11::reference_cast_error&) {
    }
    throw pybind11::type_error(std::string(method) + " must return " + expected + ", not " + described(result));
}

// A result of prioritize that is not a list of requests, as its TypeError describes it: a list or tuple by its type
// and that of its first item that is not a request ("a list holding NoneType"), anything else by its type.
inline std::string described_requests(pybind11::handle result) {
    if (pybind11::isinstance<pybind11::list>(result) || pybind11::isinstance<pybind11::tuple>(result)) {
        for (const pybind11::handle item : result) {
            if (!pybind11::isinstance<ResourceRequest>(item)) {
                return "a " + type_name(result) + " holding " + type_name(item);
            }
        }
    }
    return type_name(result);
}

class PyMonitor : public Monitor, public pybind11::trampoline_self_life_support {
public:
    void on_event(const MonitorEvent& event) override {
        with_interpreter_lock([&] {
            PythonEntry entry(holdings_being_entered());
            naming_python_errors(named("Monitor.on_event"), [&] {
                call_python(require_override<Monitor>(this, "on_event", "Monitor::on_event"),
                            pybind11::cast(MonitorEvent(event)));
            });
        });
    }

    void on_snapshot(const SystemSnapshot& snapshot) override {
        with_interpreter_lock([&] {
            PythonEntry entry(holdings_being_entered());
            naming_python_errors(named("Monitor.on_snapshot"), [&] {
                call_python(require_override<Monitor>(this, "on_snapshot", "Monitor::on_snapshot"),
                            pybind11::cast(SystemSnapshot(snapshot)));
            });
        });
    }
};

class PySchedulingPolicy : public SchedulingPolicy, public pybind11::trampoline_self_life_support {
public:
    std::vector<ResourceRequest> prioritize(const std::vector<ResourceRequest>& requests,
                                            const SystemSnapshot& snapshot) const override {
        return with_interpreter_lock([&] {
            PythonEntry entry(holdings_being_entered());
            pybind11::object ordered = naming_python_errors(named("SchedulingPolicy.prioritize"), [&] {
                return call_python(
                    require_override<SchedulingPolicy>(this, "prioritize", "SchedulingPolicy::prioritize"), requests,
                    pybind11::cast(SystemSnapshot(snapshot)));
            });
            return cast_result<std::vector<ResourceRequest>>(ordered, "SchedulingPolicy.prioritize",
                                                             "a list of ResourceRequest", described_requests);
        });
    }

    std::string name() const override {
        return with_interpreter_lock([&] {
            PythonEntry entry(holdings_being_entered());
            pybind11::object result = naming_python_errors(named("SchedulingPolicy.name"), [&] {
                return call_python(require_override<SchedulingPolicy>(this, "name", "SchedulingPolicy::name"));
            });
            return cast_result<std::string>(result, "SchedulingPolicy.name", "a str", type_name);
        });
    }
};

}  // namespace pallacorde::python
