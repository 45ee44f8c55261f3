#include "bindings.hpp"

namespace py = pybind11;

void bind_core(py::module_& /*m*/) {}
