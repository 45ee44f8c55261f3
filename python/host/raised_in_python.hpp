#pragma once

// Exceptions raised by Python code that the library called, and their report where the library drops them.
//
// On its own threads the library drops what a monitor, a policy or a callback throws (pallacorde/
// dropped_exceptions.hpp). The module reports each such exception through sys.unraisablehook first, with pybind11's
// discard_as_unraisable, in a context that names what raised it. The bindings' wrappers of Python code know that
// best (the Python method, the request of a callback), so a Python exception leaving one of them carries its name
// (RaisedInPython); any other exception is named by the place where the library drops it and reported as the
// Python exception that pybind11 translates it to. An exception that reaches a caller or a future propagates as
// before and is not reported.

#include <pybind11/pybind11.h>

#include <string>
#include <utility>

namespace pallacorde::python {

// pybind11's carrier of a Python exception, with the name of the Python code it left ("Monitor.on_event", "request
// callback of request 7"). Everything that handles the carrier handles it unchanged.
class RaisedInPython : public pybind11::error_already_set {
public:
    RaisedInPython(pybind11::error_already_set&& error, std::string context)
        : pybind11::error_already_set(std::move(error)), context_(std::move(context)) {}

    const std::string& context() const noexcept { return context_; }

private:
    std::string context_;
};

// Runs `call`, which runs Python code: a Python exception leaving it leaves as a RaisedInPython named by `name()`,
// unless a wrapper inside it named it already.
template <typename Name, typename Call>
decltype(auto) naming_python_errors(Name&& name, Call&& call) {
    try {
        return call();
    } catch (const RaisedInPython&) {
        throw;
    } catch (pybind11::error_already_set& error) {
        throw RaisedInPython(std::move(error), name());
    }
}

// A name for naming_python_errors that is fixed text.
inline auto named(const char* text) {
    return [text] { return std::string(text); };
}

// Makes the library report the exceptions it drops through sys.unraisablehook; called once, at import.
void report_dropped_exceptions_to_python();

}  // namespace pallacorde::python
