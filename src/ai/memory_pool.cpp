/*
 * Describes a memory pool as a generic Resource of the MemoryPool category whose capacity is the
 * pool's total, and maps the pool's unit enum to a display name by indexing a fixed table.
 */
#include "pallacorde/ai/memory_pool.hpp"

#include <array>
#include <utility>

namespace pallacorde::ai {

namespace {

// Built once on first use (thread-safe static initialisation) and kept for the whole process.
const std::array<std::string, 5>& unit_names() {
    static const std::array<std::string, 5> names{"Bytes", "KB", "MB", "Tokens", "Entries"};
    return names;
}

}  // namespace

MemoryPool::MemoryPool(std::uint64_t id, std::string name, std::int64_t total_capacity, MemoryUnit unit)
    : id_(id), name_(std::move(name)), total_capacity_(total_capacity), unit_(unit) {}

Resource MemoryPool::as_resource() const {
    return Resource(id_, name_, ResourceCategory::MemoryPool, total_capacity_);
}

const std::string& MemoryPool::unit_name() const {
    static const std::string unknown = "Unknown";
    // Read as unsigned, so a negative enum value wraps to a large index; any value outside 0..4
    // gets "Unknown" instead of reading past the table.
    const auto index = static_cast<unsigned>(static_cast<int>(unit_));
    const auto& names = unit_names();
    return index < names.size() ? names[index] : unknown;
}

}  // namespace pallacorde::ai
