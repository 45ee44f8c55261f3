/*
 * Builds the `_pallacorde` extension module. On import it first makes datetime's C API ready in
 * every translation unit, then registers the types, the exception classes and the remaining
 * binding groups in turn. An exception thrown at any step fails the import. The exception classes
 * come after bind_types and before every group whose methods can raise them.
 */
#include <pybind11/pybind11.h>

#include "bindings/bindings.hpp"
#include "conversions/internals_shim.hpp"
#include "pallacorde/exceptions.hpp"

namespace py = pybind11;

namespace {

// Python counterparts of the library's exceptions. Each registration puts its translator first, so a subclass
// registered after its base is always tried before it.
void register_exceptions(py::module_& m) {
    using namespace pallacorde;
    // Each Python class derives from the one passed as its base, so `except RuntimeError` catches
    // every library error, and `except InvalidRequestError` also catches MaxClaimExceededError and
    // ResourceCapacityExceededError.
    const auto& base = py::register_exception<PallacordeException>(m, "PallacordeError", PyExc_RuntimeError);
    py::register_exception<AgentNotFoundException>(m, "AgentNotFoundError", base);
    py::register_exception<ResourceNotFoundException>(m, "ResourceNotFoundError", base);
    const auto& invalid = py::register_exception<InvalidRequestException>(m, "InvalidRequestError", base);
    py::register_exception<MaxClaimExceededException>(m, "MaxClaimExceededError", invalid);
    py::register_exception<ResourceCapacityExceededException>(m, "ResourceCapacityExceededError", invalid);
    py::register_exception<QueueFullException>(m, "QueueFullError", base);
    py::register_exception<AgentAlreadyRegisteredException>(m, "AgentAlreadyRegisteredError", base);
}

}  // namespace

// With multiple_interpreters::not_supported, CPython refuses to import the module in a
// subinterpreter, so the process-wide registrations of internals_shim.hpp serve a single
// interpreter.
PYBIND11_MODULE(_pallacorde, m, py::multiple_interpreters::not_supported()) {
    m.doc() = "Pallacorde: Deadlock prevention for multi-AI-agent systems";
    pallacorde::python::internals::import_datetime_everywhere();
    pallacorde::python::bind_types(m);
    register_exceptions(m);
    pallacorde::python::bind_core(m);
    pallacorde::python::bind_monitors(m);
    pallacorde::python::bind_policies(m);
    pallacorde::python::bind_safety(m);
    pallacorde::python::bind_ai(m);
}
