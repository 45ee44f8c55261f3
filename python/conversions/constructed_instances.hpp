#pragma once

// Python objects of the module's classes whose __init__ never ran.
//
// `Class.__new__(Class)` makes an object whose native value was never constructed, and pybind11 would hand its
// memory to the library as if it held one. The module's conversions (type_casters.hpp) refuse such an object
// wherever one is loaded: as the object of a method or property, as an argument, as an element of a list, as what a
// Python override returns. The refusal is the TypeError that pybind11 raises for a Python subclass whose __init__
// did not call the base's, and it is made from the same state: the instance owns its value but the value's holder
// was never constructed. An object that does not own its value is a view into a native object that lives elsewhere
// (a Config's nested records, a demand estimator's settings): pybind11 constructs no holder for it, and it is used
// as before.

#include <pybind11/pybind11.h>

#include "conversions/internals_shim.hpp"

namespace pallacorde::python {

// pybind11's conversion of `T`, refusing instances whose __init__ never ran.
template <typename T>
class constructed_only_caster : public internals::bound_class_caster<T> {
public:
    bool load(pybind11::handle src, bool convert) {
        internals::require_constructed(src, this->registration());
        return internals::bound_class_caster<T>::load(src, convert);
    }
};

}  // namespace pallacorde::python
