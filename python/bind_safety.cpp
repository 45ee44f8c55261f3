#include "bindings.hpp"

namespace py = pybind11;

// Defines a bind_safety that adds nothing to the module it is given.
void bind_safety(py::module_& /*m*/) {}
