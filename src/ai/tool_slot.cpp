/*
 * Describes a tool as a Resource whose capacity is its number of concurrent users; exclusive
 * access forces that capacity to 1, whatever was asked for.
 */
#include "pallacorde/ai/tool_slot.hpp"

#include <utility>

namespace pallacorde::ai {

ToolSlot::ToolSlot(std::uint64_t id, std::string tool_name, AccessMode mode, std::int64_t max_concurrent_users)
    : id_(id),
      tool_name_(std::move(tool_name)),
      access_mode_(mode),
      max_concurrent_users_(mode == AccessMode::Exclusive ? 1 : max_concurrent_users) {}

Resource ToolSlot::as_resource() const {
    return Resource(id_, tool_name_, ResourceCategory::ToolSlot, max_concurrent_users_);
}

}  // namespace pallacorde::ai
