#pragma once

// Every public header includes this before its own code, so that a program built as C++17 or older is told what it
// needs instead of failing on the first C++20 construct. MSVC reports the standard in _MSVC_LANG unless /Zc:__cplusplus
// is given.
#if defined(_MSVC_LANG) && _MSVC_LANG > __cplusplus
#define PALLACORDE_CPLUSPLUS _MSVC_LANG
#else
#define PALLACORDE_CPLUSPLUS __cplusplus
#endif

#if PALLACORDE_CPLUSPLUS < 202002L
#error "pallacorde requires C++20 or later: compile with -std=c++20 (CMake: link pallacorde::pallacorde)"
#endif

#undef PALLACORDE_CPLUSPLUS
