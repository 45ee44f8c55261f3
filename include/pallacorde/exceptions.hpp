/*
 * Declares the library's exception hierarchy. Every class here derives from PallacordeException,
 * and so from std::runtime_error, so one handler for either catches them all. The not-found
 * exceptions keep the id that failed. MaxClaimExceededException and
 * ResourceCapacityExceededException derive from InvalidRequestException, so a handler for that
 * type catches both.
 */
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "pallacorde/cxx_standard.hpp"

namespace pallacorde {

class PallacordeException : public std::runtime_error {
public:
    // Both constructors pass the message unchanged to std::runtime_error, whose what() returns it.
    explicit PallacordeException(const std::string& message) : std::runtime_error(message) {}
    explicit PallacordeException(const char* message) : std::runtime_error(message) {}
};

class AgentNotFoundException : public PallacordeException {
public:
    explicit AgentNotFoundException(std::uint64_t agent_id);
    std::uint64_t agent_id() const noexcept { return agent_id_; }

private:
    std::uint64_t agent_id_;
};

class ResourceNotFoundException : public PallacordeException {
public:
    explicit ResourceNotFoundException(std::uint64_t resource_type);
    std::uint64_t resource_type() const noexcept { return resource_type_; }

private:
    std::uint64_t resource_type_;
};

// Inherits the message constructors, so it can be thrown with any text.
class InvalidRequestException : public PallacordeException {
public:
    using PallacordeException::PallacordeException;
};

class MaxClaimExceededException : public InvalidRequestException {
public:
    MaxClaimExceededException(std::uint64_t agent_id, std::uint64_t resource_type, std::int64_t requested,
                              std::int64_t max_claim);
};

class ResourceCapacityExceededException : public InvalidRequestException {
public:
    ResourceCapacityExceededException(std::uint64_t resource_type, std::int64_t requested, std::int64_t total_capacity);
};

class QueueFullException : public PallacordeException {
public:
    QueueFullException();
};

// Takes free text and, unlike AgentNotFoundException, keeps no agent id to read back.
class AgentAlreadyRegisteredException : public PallacordeException {
public:
    using PallacordeException::PallacordeException;
};

}  // namespace pallacorde
