// Python classes of the monitors: the subclassable Monitor and the console, metrics and composite monitors.
//
// All four share pybind11's smart holder. A resource manager or a composite keeps a monitor as a reference to its
// Python object (held_objects.hpp), so one monitor can be held at once by its Python object, managers, their
// trackers and any number of composites, and a Python subclass stays alive while the library holds it. The
// composite and metrics monitors show the collector the Python objects they keep (children, alert callables). Methods
// that reach a monitor's lock release the interpreter lock while the library runs, so that a Python child, alert
// callable or monitor entered meanwhile on another thread can take it. A forked child does not destroy the built-in
// monitors it inherited, whose locks the parent's threads may have held at the fork.
#include <memory>
#include <utility>

#include "bindings/bindings.hpp"
#include "host/forked_process.hpp"
#include "held/held_objects.hpp"
#include "host/interpreter_lock.hpp"
#include "pallacorde/monitor.hpp"
#include "pallacorde/types.hpp"
#include "host/raised_in_python.hpp"
#include "held/trampolines.hpp"
#include "conversions/type_casters.hpp"

namespace py = pybind11;

namespace {

using pallacorde::AlertCallback;
using pallacorde::CompositeMonitor;
using pallacorde::ConsoleMonitor;
using pallacorde::MetricsMonitor;
using pallacorde::Monitor;
using pallacorde::MonitorEvent;
using pallacorde::SystemSnapshot;
using pallacorde::python::collectable_holder;
using pallacorde::python::hold_monitor;
using pallacorde::python::make_process_bound;
using pallacorde::python::named;
using pallacorde::python::naming_python_errors;
using pallacorde::python::PythonCallback;
using pallacorde::python::without_interpreter_lock;

// The record is copied while the interpreter lock is held: once the lock is released, other Python threads may
// change the object the caller passed.
void deliver_event(Monitor& monitor, const MonitorEvent& event) {
    MonitorEvent copy = event;
    without_interpreter_lock([&] { monitor.on_event(copy); });
}

void deliver_snapshot(Monitor& monitor, const SystemSnapshot& snapshot) {
    SystemSnapshot copy = snapshot;
    without_interpreter_lock([&] { monitor.on_snapshot(copy); });
}

// A library operation of the metrics monitor, run with the interpreter lock released.
template <typename Operation>
auto method_without_interpreter_lock(Operation operation) {
    return [operation](MetricsMonitor& self) { return without_interpreter_lock([&] { return (self.*operation)(); }); };
}

// A binding of one of MetricsMonitor's alert setters: the callable is converted while the interpreter lock is held,
// and the setter, which takes the monitor's lock, runs with it released. What the callable raises is named `name`.
template <typename Threshold>
auto alert_setter(void (MetricsMonitor::*set_threshold)(Threshold, AlertCallback), const char* name) {
    return [set_threshold, name](MetricsMonitor& self, Threshold threshold, const py::function& callback) {
        AlertCallback alert =
            [name, python = PythonCallback<const std::string&>(&self, callback)](const std::string& message) {
                naming_python_errors(named(name), [&] { python(message); });
            };
        without_interpreter_lock([&] { (self.*set_threshold)(threshold, std::move(alert)); });
    };
}

void bind_monitor_base(py::module_& m) {
    py::class_<Monitor, pallacorde::python::PyMonitor, py::smart_holder>(m, "Monitor")
        .def(py::init<>())
        .def("on_event", &deliver_event)
        .def("on_snapshot", &deliver_snapshot);
}

void bind_console_monitor(py::module_& m) {
    py::class_<ConsoleMonitor, Monitor, py::smart_holder>(m, "ConsoleMonitor")
        .def(
            py::init([](ConsoleMonitor::Verbosity verbosity) { return make_process_bound<ConsoleMonitor>(verbosity); }),
            py::arg_v("verbosity", ConsoleMonitor::Verbosity::Normal, "Verbosity.Normal"));
}

void bind_metrics_monitor(py::module_& m) {
    py::class_<MetricsMonitor, Monitor, py::smart_holder>(m, "MetricsMonitor", collectable_holder<MetricsMonitor>())
        .def(py::init(&make_process_bound<MetricsMonitor>))
        .def("get_metrics", method_without_interpreter_lock(&MetricsMonitor::get_metrics))
        .def("reset_metrics", method_without_interpreter_lock(&MetricsMonitor::reset_metrics))
        .def("set_utilization_alert_threshold",
             alert_setter(&MetricsMonitor::set_utilization_alert_threshold, "MetricsMonitor utilization alert"),
             py::arg("threshold"), py::arg("callback"))
        .def("set_queue_size_alert_threshold",
             alert_setter(&MetricsMonitor::set_queue_size_alert_threshold, "MetricsMonitor queue-size alert"),
             py::arg("threshold"), py::arg("callback"));
}

void bind_composite_monitor(py::module_& m) {
    py::class_<CompositeMonitor, Monitor, py::smart_holder>(m, "CompositeMonitor",
                                                            collectable_holder<CompositeMonitor>())
        .def(py::init(&make_process_bound<CompositeMonitor>))
        // None converts to an empty pointer, which adds nothing.
        .def("add_monitor", [](CompositeMonitor& self, Monitor* monitor) {
            auto held = hold_monitor(&self, monitor);
            without_interpreter_lock([&] { self.add_monitor(std::move(held)); });
        });
}

}  // namespace

void pallacorde::python::bind_monitors(py::module_& m) {
    bind_monitor_base(m);
    bind_console_monitor(m);
    bind_metrics_monitor(m);
    bind_composite_monitor(m);
}
