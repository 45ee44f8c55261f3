#pragma once

#include <cstdint>
#include <limits>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/types.hpp"

// Signed 64-bit arithmetic that clamps at the limits of the type instead of overflowing. GCC and Clang check the
// overflow with their builtins; other compilers compare against the limits first, with the same results.
namespace pallacorde::internal::saturating {

inline constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

inline std::int64_t add(std::int64_t a, std::int64_t b) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    std::int64_t sum = 0;
    if (!__builtin_add_overflow(a, b, &sum)) return sum;
    return b > 0 ? kMax : kMin;
#else
    if (b > 0 && a > kMax - b) return kMax;
    if (b < 0 && a < kMin - b) return kMin;
    return a + b;
#endif
}

inline std::int64_t sub(std::int64_t a, std::int64_t b) noexcept {
#if defined(__GNUC__) || defined(__clang__)
    std::int64_t difference = 0;
    if (!__builtin_sub_overflow(a, b, &difference)) return difference;
    return b < 0 ? kMax : kMin;
#else
    if (b < 0 && a > kMax + b) return kMax;
    if (b > 0 && a < kMin + b) return kMin;
    return a - b;
#endif
}

// `start` plus `offset`, clamped to the range of the clock's time points.
inline TimePoint add(TimePoint start, Duration offset) noexcept {
    return TimePoint(Duration(add(start.time_since_epoch().count(), offset.count())));
}

}  // namespace pallacorde::internal::saturating
