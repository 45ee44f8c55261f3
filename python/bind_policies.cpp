/*
 * Defines a bind_policies that adds nothing to the module it is given.
 */
#include "bindings.hpp"

namespace py = pybind11;

void bind_policies(py::module_& /*m*/) {}
