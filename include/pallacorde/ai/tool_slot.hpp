#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/resource.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde::ai {

// A tool that a bounded number of agents may use at once.
class ToolSlot {
public:
    enum class AccessMode : int { Exclusive = 0, SharedRead = 1, Concurrent = 2 };

    // In Exclusive mode the user count is always 1, whatever is given.
    ToolSlot(std::uint64_t id, std::string tool_name, AccessMode mode, std::int64_t max_concurrent_users);

    // Category ToolSlot, capacity = max_concurrent_users, no replenish interval.
    Resource as_resource() const;

    AccessMode access_mode() const noexcept { return access_mode_; }
    const std::string& tool_name() const noexcept { return tool_name_; }
    std::int64_t max_concurrent_users() const noexcept { return max_concurrent_users_; }

    void set_estimated_usage_duration(Duration d) noexcept { estimated_usage_duration_ = d; }
    std::optional<Duration> estimated_usage_duration() const noexcept { return estimated_usage_duration_; }

    void set_fallback_tool(std::uint64_t fallback) noexcept { fallback_tool_ = fallback; }
    std::optional<std::uint64_t> fallback_tool() const noexcept { return fallback_tool_; }

    std::uint64_t id() const noexcept { return id_; }

private:
    std::uint64_t id_;
    std::string tool_name_;
    AccessMode access_mode_;
    std::int64_t max_concurrent_users_;
    std::optional<Duration> estimated_usage_duration_;
    std::optional<std::uint64_t> fallback_tool_;
};

}  // namespace pallacorde::ai
