#pragma once

// Exceptions that the library drops.
//
// On the library's own threads (the queue-processing thread and the stall-check thread) nothing can receive what a
// monitor, a policy or a callback throws: the library catches it there, drops it and goes on. A program may see
// each one first, through one process-wide reporter that the library calls where it drops it, on the dropping
// thread, with no lock of the library held. An exception that reaches a caller or a future is not reported.

#include <cstdint>
#include <exception>
#include <optional>
#include <string_view>

#include "pallacorde/cxx_standard.hpp"

namespace pallacorde {

// What the library was calling when the exception reached it, and the request or agent concerned, which is written
// after it: {"request callback of request", 7} reads "request callback of request 7".
struct DroppedFrom {
    std::string_view what;
    std::optional<std::uint64_t> id = std::nullopt;
};

// Receives an exception that is being dropped and the text of its DroppedFrom; must not throw.
using DroppedExceptionReporter = void (*)(std::exception_ptr error, std::string_view context) noexcept;

// Sets the reporter (none at first: dropped exceptions are dropped silently); returns the one it replaces.
DroppedExceptionReporter set_dropped_exception_reporter(DroppedExceptionReporter reporter) noexcept;

// Called in a handler that drops the exception it caught: hands that exception to the reporter, if one is set.
void report_dropped_exception(DroppedFrom from) noexcept;

}  // namespace pallacorde
