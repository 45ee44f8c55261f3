#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "manager/kept_verdicts.hpp"
#include "manager/manager_core.hpp"
#include "manager/queue_processor.hpp"

namespace pallacorde {

// The manager core's host for the threads that wait on it: the queue-processing thread (QueueHost) and the waiting
// requests' polls (PollHost). Each member takes the core's locks it needs itself.
class ResourceManager::Core::ThreadsHost final : public QueueHost, public PollHost {
public:
    explicit ThreadsHost(Core& core);

    // QueueHost.
    void refresh_snapshot(KeptSnapshot& kept) const override;
    std::shared_ptr<SchedulingPolicy> policy() const override;
    void forget_queued_except(const std::vector<ResourceRequest>& pending) override;
    std::size_t queued_held_by_verdicts(std::span<const ResourceRequest* const> requests) const override;
    QueuedOutcome grant_queued(const ResourceRequest& request) override;
    void emit_event(EventType type, std::string_view message, std::optional<AgentId> agent_id,
                    std::optional<ResourceTypeId> resource_type, std::optional<RequestId> request_id,
                    std::optional<Units> quantity) override;
    void wake_waiters() override;
    std::shared_ptr<Monitor> current_monitor() const override;
    StallCallback stall_callback() override;

    // PollHost: read without the registry lock, but for the debug check.
    std::uint64_t ledger_epoch() const noexcept override { return ledger_epoch_.load(); }
    std::uint64_t shortage_epoch() const noexcept override { return shortage_epoch_.load(); }
    bool processor_running() const noexcept override;
    bool waits_ended() const noexcept override;
    void verify(const Waiter& waiter) const override;

private:
    Core& core_;
    const std::atomic<std::uint64_t>& ledger_epoch_;
    const std::atomic<std::uint64_t>& shortage_epoch_;
};

}  // namespace pallacorde
