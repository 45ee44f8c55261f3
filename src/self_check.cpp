/*
 * Reports a failed self-check on standard error with a fixed prefix, then aborts.
 */
#include "self_check.hpp"

#include <cstdio>
#include <cstdlib>

namespace pallacorde::self_check {

void fail(const char* what) noexcept {
    std::fprintf(stderr, "ResourceManager: %s\n", what);
    std::abort();
}

}  // namespace pallacorde::self_check
