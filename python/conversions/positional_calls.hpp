#pragma once

// A quicker road into the hottest methods of a bound class, for the calls that need none of pybind11's
// dispatch.
//
// pybind11 calls a method through a tuple of its arguments and then tries each conversion and overload; for a
// request or a release that is most of its cost. A method sped up here is called with its arguments in place
// (vectorcall): when they are exactly what the common call passes (an instance of the class itself and plain ints,
// in order, with nothing else or None for a trailing optional) it runs at once under a GilReleasedOnBlocking,
// converting its result and translating its exceptions as pybind11 would. Every other call (keywords, a subclass,
// other types, out-of-range ints, a missing or extra argument) is handed on unchanged to the method that pybind11
// registered, so its conversions, overload resolution and error messages stay what they are. The method object
// keeps its type, name, qualified name, module and doc string.

#include <pybind11/pybind11.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "conversions/internals_shim.hpp"
#include "host/program_call.hpp"

namespace pallacorde::python {

namespace positional_detail {

// An exact int (not a subclass such as bool) that fits in the integer type `T`; false, with no error set, otherwise.
template <typename T>
bool exact_int(PyObject* object, T& value) {
    if (!PyLong_CheckExact(object)) return false;
    if constexpr (std::is_signed_v<T>) {
        int overflow = 0;
        const long long converted = PyLong_AsLongLongAndOverflow(object, &overflow);
        if (overflow != 0 || (converted == -1 && PyErr_Occurred())) {
            PyErr_Clear();
            return false;
        }
        value = static_cast<T>(converted);
    } else {
        const unsigned long long converted = PyLong_AsUnsignedLongLong(object);
        if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        value = static_cast<T>(converted);
    }
    return true;
}

template <typename T>
struct is_optional : std::false_type {};
template <typename T>
struct is_optional<std::optional<T>> : std::true_type {};

// Whether the last of the method's parameters is an optional, which a call may leave out.
template <typename... Args>
constexpr bool trailing_optional() {
    if constexpr (sizeof...(Args) == 0) {
        return false;
    } else {
        return is_optional<std::decay_t<std::tuple_element_t<sizeof...(Args) - 1, std::tuple<Args...>>>>::value;
    }
}

// Reads the `count` arguments after `self` into `values`: ints where the method takes ints, and for a trailing
// optional only its absence or None.
template <typename... Args, std::size_t... I>
bool read_arguments(PyObject* const* args, Py_ssize_t count, std::tuple<Args...>& values, std::index_sequence<I...>) {
    constexpr auto all = static_cast<Py_ssize_t>(sizeof...(Args));
    if (count > all || count < all - (trailing_optional<Args...>() ? 1 : 0)) return false;
    const auto read = [&](auto& value, Py_ssize_t index) {
        if constexpr (is_optional<std::decay_t<decltype(value)>>::value) {
            return index >= count || args[index] == Py_None;
        } else {
            return exact_int(args[index], value);
        }
    };
    return (read(std::get<I>(values), static_cast<Py_ssize_t>(I)) && ...);
}

template <typename Class>
inline PyTypeObject* bound_type = nullptr;

// The native object of an instance of exactly the bound class whose constructor has run; nullptr otherwise.
template <typename Class>
Class* native_self(PyObject* self) {
    if (Py_TYPE(self) != bound_type<Class>) return nullptr;
    return internals::constructed_value<Class>(self);
}

template <auto Method>
struct SpedUp;

template <typename Class, typename Result, typename... Args, Result (Class::*Method)(Args...)>
struct SpedUp<Method> {
    using Bound = Class;
    using Returned = Result;
    static inline PyObject* registered = nullptr;  // pybind11's method, which takes every other call
    static inline PyMethodDef definition{};
    static inline std::string doc;

    static PyObject* call(PyObject*, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
        const Py_ssize_t count = PyVectorcall_NARGS(nargsf);
        if (kwnames == nullptr && count >= 1) {
            Class* self = native_self<Class>(args[0]);
            std::tuple<std::decay_t<Args>...> values;
            if (self && read_arguments(args + 1, count - 1, values, std::index_sequence_for<Args...>{})) {
                return run(*self, std::move(values));
            }
        }
        return PyObject_Vectorcall(registered, args, nargsf, kwnames);
    }

    PALLACORDE_CATCHES_FORCED_UNWIND static PyObject* run(Class& self, std::tuple<std::decay_t<Args>...> values) {
        try {
            const auto invoke = [&] {
                return std::apply([&](auto&&... a) { return (self.*Method)(std::move(a)...); }, std::move(values));
            };
            if constexpr (std::is_void_v<Result>) {
                call_with_gil_until_blocking(self, invoke);
                Py_RETURN_NONE;
            } else {
                return internals::ResultConversion<Result>::convert(call_with_gil_until_blocking(self, invoke));
            }
        } catch (pybind11::error_already_set& error) {
            error.restore();
            return nullptr;
#ifdef __GLIBCXX__
        } catch (abi::__forced_unwind&) {
            throw;  // a cancelled thread unwinds on, as through pybind11's own dispatch
#endif
        } catch (...) {
            internals::translate_active_exception();
            return nullptr;
        }
    }
};

}  // namespace positional_detail

// Puts the quicker road in front of the method `name` that pybind11 registered on `cls` for `Method`, a method of
// the bound class taking ints and at most a trailing optional. Class attributes are replaced in the same form
// (an instance method wrapping a builtin function) with the same name, qualified name, module and doc string.
template <auto Method>
void speed_up_positional_calls(pybind11::handle cls, const char* name) {
    using SpedUp = positional_detail::SpedUp<Method>;
    positional_detail::bound_type<typename SpedUp::Bound> = reinterpret_cast<PyTypeObject*>(cls.ptr());
    if constexpr (!std::is_void_v<typename SpedUp::Returned>) {
        internals::ResultConversion<typename SpedUp::Returned>::prepare();
    }
    const internals::RegisteredMethod parts = internals::registered_method(cls.attr("__dict__")[name].ptr());
    pybind11::object registered = pybind11::reinterpret_borrow<pybind11::object>(parts.function);
    const char* doc = parts.definition->ml_doc;
    SpedUp::doc = doc ? doc : "";
    SpedUp::definition = PyMethodDef{parts.definition->ml_name,
                                     reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&SpedUp::call)),
                                     METH_FASTCALL | METH_KEYWORDS, doc ? SpedUp::doc.c_str() : nullptr};
    pybind11::object sped_up =
        pybind11::reinterpret_steal<pybind11::object>(PyCFunction_NewEx(&SpedUp::definition, parts.self, parts.module));
    if (!sped_up) throw pybind11::error_already_set();
    pybind11::object method = pybind11::reinterpret_steal<pybind11::object>(PyInstanceMethod_New(sped_up.ptr()));
    if (!method) throw pybind11::error_already_set();
    SpedUp::registered = registered.release().ptr();  // kept for the module's lifetime, as pybind11 keeps its own
    pybind11::setattr(cls, name, method);
}

}  // namespace pallacorde::python
