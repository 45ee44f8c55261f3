#include "bindings.hpp"

namespace py = pybind11;

// Defines a bind_types that adds nothing to the module it is given.
void bind_types(py::module_& /*m*/) {}
