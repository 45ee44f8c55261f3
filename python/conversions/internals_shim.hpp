#pragma once

// The module's only uses of pybind11's internals (its detail:: namespace, beyond the documented type_caster
// customisation) and of CPython's private or layout-dependent API.
//
// None of them is a stable interface: each is written against the releases the build is pinned to (pybind11 in
// pyproject.toml, CPython 3.12). A build against any other release stops at the checks below, so that an upgrade
// is first checked against what is used here, instead of failing at run time.

#include <pybind11/chrono.h>
#include <pybind11/pybind11.h>

#include <new>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

static_assert(PYBIND11_VERSION_MAJOR == 3 && PYBIND11_VERSION_MINOR == 0 && PYBIND11_VERSION_PATCH <= 1,
              "internals_shim.hpp is written against pybind11 3.0.0 and 3.0.1 (the pin of pyproject.toml): check "
              "every use below against the new release before moving the pin");
static_assert(PY_MAJOR_VERSION == 3 && PY_MINOR_VERSION == 12,
              "internals_shim.hpp is written against CPython 3.12: check every use below against the new release");

namespace pallacorde::python::internals {

// datetime's C API (PyDateTimeAPI) is a static of each translation unit that includes its header, pybind11's chrono
// conversions included, which import it on their first use in that unit. An import on first use may run while
// another thread forks, leaving the child a half-imported module, so every unit of the module registers its import
// here and the module runs them all when it is imported.
using DatetimeImport = bool (*)();

// Room for every translation unit of the module; registered while it loads, so nothing may throw there.
struct DatetimeImports {
    std::array<DatetimeImport, 64> imports{};
    std::size_t count = 0;
    bool overflowed = false;
};

inline DatetimeImports& datetime_imports() noexcept {
    static DatetimeImports all;
    return all;
}

inline bool register_datetime_import(DatetimeImport import) noexcept {
    DatetimeImports& all = datetime_imports();
    if (all.count == all.imports.size()) {
        all.overflowed = true;
    } else {
        all.imports[all.count++] = import;
    }
    return true;
}

namespace {

// This translation unit's import; false with the Python error set when it fails.
[[maybe_unused]] bool import_datetime_here() {
    if (!PyDateTimeAPI) PyDateTime_IMPORT;
    return PyDateTimeAPI != nullptr;
}

[[maybe_unused]] const bool datetime_import_registered = register_datetime_import(&import_datetime_here);

}  // namespace

// At import, interpreter lock held: datetime's C API in every translation unit.
inline void import_datetime_everywhere() {
    const DatetimeImports& all = datetime_imports();
    if (all.overflowed) throw std::logic_error("internals_shim.hpp: more translation units than DatetimeImports holds");
    for (std::size_t i = 0; i < all.count; ++i) {
        if (!all.imports[i]()) throw pybind11::error_already_set();
    }
}

// Whether the interpreter has begun to finalise: from then on a thread that takes the interpreter lock is ended.
inline bool interpreter_finalizing() noexcept {
    return _Py_IsFinalizing() != 0;
}

// Whether the calling thread has a current thread state, that is holds the interpreter lock.
inline bool thread_state_current() noexcept {
    return pybind11::detail::get_thread_state_unchecked() != nullptr;
}

// Whether the holder of `self`, an instance of a bound class, was constructed: false until its __init__ has run.
inline bool holder_constructed(PyObject* self) {
    return pybind11::detail::is_holder_constructed(self);
}

// The C++ object of `self`, an instance of a class bound with one C++ type `T`; null while its __init__ has not
// run.
template <typename T>
T* constructed_value(PyObject* self) {
    auto holder = reinterpret_cast<pybind11::detail::instance*>(self)->get_value_and_holder();
    if (!holder.holder_constructed()) return nullptr;
    return holder.template value_ptr<T>();
}

// Throws that TypeError when `instance` owns a value whose holder was never constructed.
[[gnu::noinline]] inline void require_constructed_holders(pybind11::detail::instance* instance) {
    namespace detail = pybind11::detail;
    if (!instance->owned) return;
    detail::values_and_holders values(instance);
    for (const auto& value : values) {
        if (!value.holder_constructed() && !values.is_redundant_value_and_holder(value)) {
            throw pybind11::type_error(detail::get_fully_qualified_tp_name(value.type->type) +
                                       ".__init__() must be called when overriding __init__");
        }
    }
}

// Throws that TypeError when `src` is such an instance of the bound class `type` (or of a subclass). Any other
// object is left to pybind11's conversion, which loads or refuses it.
inline void require_constructed(pybind11::handle src, const pybind11::detail::type_info* type) {
    if (!src || !type) return;
    auto* const instance = reinterpret_cast<pybind11::detail::instance*>(src.ptr());
    PyTypeObject* const src_type = Py_TYPE(src.ptr());
    if (src_type == type->type) {
        if (instance->simple_layout && instance->simple_holder_constructed) return;  // the common case, at once
    } else if (!PyType_IsSubtype(src_type, type->type)) {
        return;
    }
    require_constructed_holders(instance);
}

// The registration of the bound class or enumeration `T`; null when it is not bound.
template <typename T>
const pybind11::detail::type_info* registered_type() {
    return pybind11::detail::get_type_info(typeid(T));
}

// pybind11's own conversion of the bound class or enumeration `T` (its detail:: casters), to derive the module's
// conversions from, with the registration it loads against (a class caster's protected typeinfo).
template <typename T>
class bound_class_caster : public std::conditional_t<std::is_enum_v<T>, pybind11::detail::type_caster_enum_type<T>,
                                                     pybind11::detail::type_caster_base<T>> {
protected:
    const pybind11::detail::type_info* registration() const {
        if constexpr (std::is_enum_v<T>) {
            return registered_type<T>();
        } else {
            return this->typeinfo;
        }
    }
};

// Sets the Python error for the C++ exception being handled, as pybind11's dispatch does. Called in a catch block.
inline void translate_active_exception() {
    pybind11::detail::try_translate_exceptions();
}

// A C++ result converted as pybind11's dispatch converts it. An enumeration bound with pybind11's enum_ becomes a
// new instance holding a copy of the value, as pybind11's own conversion makes it, with the registered type found
// once (`prepare`) instead of per call.
template <typename Result>
struct ResultConversion {
    static inline const pybind11::detail::type_info* enum_type = nullptr;

    // Requires the result's type to be bound already.
    static void prepare() {
        if constexpr (std::is_enum_v<Result>) {
            if (!pybind11::detail::global_internals_native_enum_type_map_contains(typeid(Result))) {
                enum_type = pybind11::detail::get_type_info(typeid(Result));
            }
        }
    }

    // A new reference, or null with the Python error set.
    static PyObject* convert(Result&& result) {
        if (enum_type) {
            const auto copy = [](const void* value) -> void* { return new Result(*static_cast<const Result*>(value)); };
            return pybind11::detail::type_caster_generic::cast(&result, pybind11::return_value_policy::copy, {},
                                                               enum_type, copy, nullptr)
                .ptr();
        }
        return pybind11::detail::make_caster<Result>::cast(std::move(result), pybind11::return_value_policy::move, {})
            .ptr();
    }
};

// What a method that pybind11 put in a class's dictionary (an instance method wrapping a builtin function) is made
// of, read from CPython's object layouts.
struct RegisteredMethod {
    PyObject* function;  // the builtin function, borrowed
    PyMethodDef* definition;
    PyObject* self;
    PyObject* module;
};

inline RegisteredMethod registered_method(PyObject* instance_method) {
    PyObject* function = PyInstanceMethod_GET_FUNCTION(instance_method);
    auto* builtin = reinterpret_cast<PyCFunctionObject*>(function);
    return {function, builtin->m_ml, builtin->m_self, builtin->m_module};
}

// pybind11's conversion of a std::chrono duration or time point.
template <typename T>
using chrono_caster = pybind11::detail::duration_caster<T>;

}  // namespace pallacorde::python::internals
