#pragma once
// How many passes a queue-processing thread that waits the shortest poll wait between passes can make over a
// window, for the tests that tell such a thread from a busy loop (which makes thousands over the same window).

#include <chrono>

#include "../../src/manager/queue_processor.hpp"

namespace pallacorde::testing {

// A wait between passes never ends before its deadline, save for a rare spurious wake-up; a few passes start at
// once (the first, one after each change). The window must begin before the thread starts and end after the
// passes are read, so that every pass counted falls inside it. The margin keeps the bound far below a busy loop.
inline long most_passes_spaced_by_the_floor(std::chrono::steady_clock::duration window) {
    return 4 + 2 * static_cast<long>(window / kShortestPollWait);
}

}  // namespace pallacorde::testing
