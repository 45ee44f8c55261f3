#pragma once

// The debug self-checks of the manager's kept states, in one shape: each kept state has a `verify()` that reports
// through `self_check::expect`, which prints what failed on standard error and aborts.
//
// Two levels. `self_check::kCheap` checks (bounded work: one entry, one row, one verdict) run in every debug build.
// `self_check::kExpensive` checks rebuild a state from the registries, or run the plain test beside a shortcut, and
// compare; they run only when the build defines PALLACORDE_EXPENSIVE_CHECKS (CMake option of the same name), which
// the Makefile's debug and sanitizer builds turn on. Both are constants, so a check is written as
// `if constexpr (self_check::kExpensive) ...`: it compiles in every build and costs nothing where it is off.

namespace pallacorde::self_check {

#ifdef NDEBUG
inline constexpr bool kCheap = false;
#else
inline constexpr bool kCheap = true;
#endif

#if defined(PALLACORDE_EXPENSIVE_CHECKS) && PALLACORDE_EXPENSIVE_CHECKS
inline constexpr bool kExpensive = true;
#else
inline constexpr bool kExpensive = false;
#endif

// Prints "ResourceManager: " followed by `what` on standard error and aborts.
[[noreturn]] void fail(const char* what) noexcept;

// Fails with `what` unless `holds`; `what` says what was found ("the kept ledger differs from the registries").
inline void expect(bool holds, const char* what) noexcept {
    if (!holds) fail(what);
}

}  // namespace pallacorde::self_check
