#pragma once

#include <string>
#include <vector>

#include "pallacorde/cxx_standard.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde {

// Orders the pending requests of one grant pass. `prioritize` returns a reordered copy of the given
// requests; implementations must be safe to call from several threads at once.
class SchedulingPolicy {
public:
    virtual ~SchedulingPolicy() = default;
    virtual std::vector<ResourceRequest> prioritize(const std::vector<ResourceRequest>& requests,
                                                    const SystemSnapshot& snapshot) const = 0;
    virtual std::string name() const = 0;
};

// Submission time ascending.
class FifoPolicy : public SchedulingPolicy {
public:
    std::vector<ResourceRequest> prioritize(const std::vector<ResourceRequest>& requests,
                                            const SystemSnapshot& snapshot) const override;
    std::string name() const override;
};

// Priority descending, then submission time ascending.
class PriorityPolicy : public SchedulingPolicy {
public:
    std::vector<ResourceRequest> prioritize(const std::vector<ResourceRequest>& requests,
                                            const SystemSnapshot& snapshot) const override;
    std::string name() const override;
};

// The agent's total remaining claim ascending (0 for agents missing from the snapshot), then submission
// time ascending.
class ShortestNeedPolicy : public SchedulingPolicy {
public:
    std::vector<ResourceRequest> prioritize(const std::vector<ResourceRequest>& requests,
                                            const SystemSnapshot& snapshot) const override;
    std::string name() const override;
};

// Requests with a timeout first, by deadline ascending; then the others by submission time ascending.
class DeadlinePolicy : public SchedulingPolicy {
public:
    std::vector<ResourceRequest> prioritize(const std::vector<ResourceRequest>& requests,
                                            const SystemSnapshot& snapshot) const override;
    std::string name() const override;
};

// Submission time ascending, the same order as FifoPolicy.
class FairnessPolicy : public SchedulingPolicy {
public:
    std::vector<ResourceRequest> prioritize(const std::vector<ResourceRequest>& requests,
                                            const SystemSnapshot& snapshot) const override;
    std::string name() const override;
};

}  // namespace pallacorde
