// Reporting dropped exceptions through sys.unraisablehook: see raised_in_python.hpp.
#include "host/raised_in_python.hpp"

#include <exception>
#include <string_view>

#include "held/held_objects.hpp"
#include "conversions/internals_shim.hpp"
#include "host/interpreter_lock.hpp"
#include "pallacorde/dropped_exceptions.hpp"

namespace py = pybind11;

namespace pallacorde::python {

namespace {

// Interpreter lock held.
void discard_as_unraisable(const std::exception_ptr& error, std::string_view dropped_at) {
    try {
        std::rethrow_exception(error);
    } catch (RaisedInPython& raised) {
        raised.discard_as_unraisable(raised.context().c_str());
    } catch (py::error_already_set& raised) {
        raised.discard_as_unraisable(std::string(dropped_at).c_str());
    } catch (...) {
        internals::translate_active_exception();  // the Python exception a bound method would raise for it
        py::error_already_set translated;
        translated.discard_as_unraisable(std::string(dropped_at).c_str());
    }
}

// The library's reporter. Once the interpreter has begun to finalise, nothing may enter it: the exception is
// dropped unseen, as before. The hook that Python calls is Python code that the library runs. The reporter is called
// where no unwind may pass, so a thread that the interpreter would end here is parked instead.
void report_to_unraisablehook(std::exception_ptr error, std::string_view dropped_at) noexcept {
    if (!error) return;
    with_interpreter_lock_in_destructor([&]() noexcept {
        PythonEntry entry(nullptr);
        try {
            discard_as_unraisable(error, dropped_at);
        } catch (const std::exception&) {
            // The report itself failed (no memory for it): the exception is dropped unseen.
        }
    });
}

}  // namespace

void report_dropped_exceptions_to_python() {
    set_dropped_exception_reporter(&report_to_unraisablehook);
}

}  // namespace pallacorde::python
