#pragma once

#include "pallacorde/internal/saturating.hpp"

// The library's own code names the saturating helpers without the internal namespace.
namespace pallacorde {
namespace saturating = internal::saturating;
}  // namespace pallacorde
