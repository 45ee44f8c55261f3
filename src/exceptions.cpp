/*
 * Defines the library's exception constructors, each building its message from the numbers it is
 * given with std::to_string and passing that to its base class.
 */
#include "pallacorde/exceptions.hpp"

namespace pallacorde {

// Besides the message, keeps the id in agent_id_.
AgentNotFoundException::AgentNotFoundException(std::uint64_t agent_id)
    : PallacordeException("Agent not found: " + std::to_string(agent_id)), agent_id_(agent_id) {}

ResourceNotFoundException::ResourceNotFoundException(std::uint64_t resource_type)
    : PallacordeException("Resource type not found: " + std::to_string(resource_type)), resource_type_(resource_type) {}

// The agent, type, requested amount and claim appear only in the message; this constructor stores
// none of them as members.
MaxClaimExceededException::MaxClaimExceededException(std::uint64_t agent_id, std::uint64_t resource_type,
                                                     std::int64_t requested, std::int64_t max_claim)
    : InvalidRequestException("Agent " + std::to_string(agent_id) + " requested " + std::to_string(requested) +
                              " of resource " + std::to_string(resource_type) + " but max claim is " +
                              std::to_string(max_claim)) {}

ResourceCapacityExceededException::ResourceCapacityExceededException(std::uint64_t resource_type,
                                                                     std::int64_t requested,
                                                                     std::int64_t total_capacity)
    : InvalidRequestException("Requested " + std::to_string(requested) + " of resource " +
                              std::to_string(resource_type) + " but total capacity is " +
                              std::to_string(total_capacity)) {}

// Carries a fixed message and no data.
QueueFullException::QueueFullException() : PallacordeException("Request queue is full") {}

}  // namespace pallacorde
