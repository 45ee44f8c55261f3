/*
 * Defines a bind_ai that adds nothing to the module it is given.
 */
#include "bindings.hpp"

namespace py = pybind11;

void bind_ai(py::module_& /*m*/) {}
