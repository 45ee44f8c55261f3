#pragma once

#include <cstdint>
#include <limits>

#include "pallacorde/types.hpp"

// Signed 64-bit arithmetic that clamps at the limits of the type instead of overflowing.
namespace pallacorde::saturating {

inline std::int64_t add(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

inline std::int64_t sub(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
}

// `start` plus `offset`, clamped to the range of the clock's time points.
inline TimePoint add(TimePoint start, Duration offset) noexcept {
    return TimePoint(Duration(add(start.time_since_epoch().count(), offset.count())));
}

}  // namespace pallacorde::saturating
