/*
 * Defines a bind_monitors that adds nothing to the module it is given.
 */
#include "bindings.hpp"

namespace py = pybind11;

void bind_monitors(py::module_& /*m*/) {}
