/*
 * Describes a token budget as a Resource whose capacity is the tokens allowed per window and which
 * replenishes once per window, and derives the average rate in tokens per second.
 */
#include "pallacorde/ai/token_budget.hpp"

#include <utility>

namespace pallacorde::ai {

TokenBudget::TokenBudget(std::uint64_t id, std::string name, std::int64_t total_tokens_per_window,
                         Duration window_duration)
    : id_(id),
      name_(std::move(name)),
      total_tokens_per_window_(total_tokens_per_window),
      window_duration_(window_duration) {}

Resource TokenBudget::as_resource() const {
    Resource resource(id_, name_, ResourceCategory::TokenBudget, total_tokens_per_window_);
    resource.set_replenish_interval(window_duration_);
    return resource;
}

double TokenBudget::tokens_per_second_rate() const noexcept {
    // The duration's count is read as nanoseconds; e.g. 1,000 tokens over a 60 s window gives
    // about 16.7 per second, and a zero or negative window gives 0 instead of a division.
    const double seconds = static_cast<double>(window_duration_.count()) / 1'000'000'000.0;
    if (seconds > 0.0) return static_cast<double>(total_tokens_per_window_) / seconds;
    return 0.0;
}

}  // namespace pallacorde::ai
