#pragma once

// Every binding source sees the same conversions, so they are declared once, here.
#include "conversions/type_casters.hpp"

namespace pallacorde::python {

// Registration groups of the `_pallacorde` module, called in this order by the module's initialisation.
void bind_types(pybind11::module_& m);
void bind_core(pybind11::module_& m);
void bind_monitors(pybind11::module_& m);
void bind_policies(pybind11::module_& m);
void bind_safety(pybind11::module_& m);
void bind_ai(pybind11::module_& m);

}  // namespace pallacorde::python
