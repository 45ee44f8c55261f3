#include "pallacorde/dropped_exceptions.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>

namespace pallacorde {

namespace {

std::atomic<DroppedExceptionReporter> current_reporter{nullptr};

}  // namespace

DroppedExceptionReporter set_dropped_exception_reporter(DroppedExceptionReporter reporter) noexcept {
    return current_reporter.exchange(reporter);
}

void report_dropped_exception(DroppedFrom from) noexcept {
    const DroppedExceptionReporter reporter = current_reporter.load();
    if (!reporter) return;
    // Written into a buffer of its own, so that reporting allocates nothing: it may be reporting a failed allocation.
    std::array<char, 128> text;
    constexpr std::size_t id_room = 21;  // a blank and the 20 digits of the largest id
    char* end = std::copy_n(from.what.data(), std::min(from.what.size(), text.size() - id_room), text.data());
    if (from.id) {
        *end++ = ' ';
        end = std::to_chars(end, text.data() + text.size(), *from.id).ptr;
    }
    reporter(std::current_exception(), std::string_view(text.data(), static_cast<std::size_t>(end - text.data())));
}

}  // namespace pallacorde
