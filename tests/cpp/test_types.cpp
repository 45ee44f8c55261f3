/*
 * Tests exception messages and their class hierarchy, together with the defaults of the request,
 * event and snapshot records. It also checks the name functions for the enums, including
 * out-of-range values, and shows that copied events hold their own cycle path.
 */
#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "pallacorde/exceptions.hpp"
#include "pallacorde/types.hpp"

using namespace pallacorde;

// Ids print in full decimal even at the largest 64-bit value, and a negative max claim keeps its
// minus sign.
TEST(Exceptions, MessagesUsePlainDecimal) {
    struct Case {
        std::string what;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {AgentNotFoundException(42).what(), "Agent not found: 42"},
        {AgentNotFoundException(std::numeric_limits<std::uint64_t>::max()).what(),
         "Agent not found: 18446744073709551615"},
        {ResourceNotFoundException(7).what(), "Resource type not found: 7"},
        {MaxClaimExceededException(3, 1, 5, 4).what(), "Agent 3 requested 5 of resource 1 but max claim is 4"},
        {MaxClaimExceededException(3, 1, 5, -1).what(), "Agent 3 requested 5 of resource 1 but max claim is -1"},
        {ResourceCapacityExceededException(2, 11, 10).what(), "Requested 11 of resource 2 but total capacity is 10"},
        {QueueFullException().what(), "Request queue is full"},
        {InvalidRequestException("bad").what(), "bad"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.what, c.expected);
    EXPECT_EQ(AgentNotFoundException(9).agent_id(), 9u);
    EXPECT_EQ(ResourceNotFoundException(8).resource_type(), 8u);
}

// Both claim and capacity errors are invalid requests, while a full queue is only a base
// `PallacordeException`. The derived catch clause must stay first, or it would never be reached.
TEST(Exceptions, Hierarchy) {
    EXPECT_THROW(throw MaxClaimExceededException(1, 1, 1, 0), InvalidRequestException);
    EXPECT_THROW(throw ResourceCapacityExceededException(1, 1, 0), InvalidRequestException);
    EXPECT_THROW(throw MaxClaimExceededException(1, 1, 1, 0), PallacordeException);
    try {
        throw QueueFullException();
    } catch (const InvalidRequestException&) {
        FAIL() << "QueueFullException is not an invalid request";
    } catch (const PallacordeException&) {
    }
    EXPECT_THROW(throw AgentAlreadyRegisteredException("dup"), std::runtime_error);
}

TEST(Records, Defaults) {
    const ResourceRequest request;
    EXPECT_EQ(request.id, 0u);
    EXPECT_EQ(request.priority, PRIORITY_NORMAL);
    EXPECT_FALSE(request.timeout.has_value());
    EXPECT_FALSE(request.callback);
    EXPECT_EQ(request.submitted_at.time_since_epoch().count(), 0);

    const MonitorEvent event;
    EXPECT_EQ(event.type, EventType::AgentRegistered);
    // Every optional field of a default event is empty, not merely zero.
    EXPECT_FALSE(event.agent_id || event.resource_type || event.request_id || event.quantity || event.safety_result ||
                 event.target_agent_id || event.cycle_path);
    EXPECT_TRUE(SystemSnapshot{}.is_safe);
    EXPECT_EQ(AgentAllocationSnapshot{}.priority, 50);
    EXPECT_EQ(AgentAllocationSnapshot{}.state, AgentState::Registered);
}

TEST(Records, EventTypeNames) {
    EXPECT_EQ(event_type_name(EventType::AgentRegistered), "AgentRegistered");
    EXPECT_EQ(event_type_name(EventType::RequestCancelled), "RequestCancelled");
    // Value 23 is the last named event type; values past it, and negative ones, map to "Unknown"
    // instead of reading out of range.
    EXPECT_EQ(event_type_name(static_cast<EventType>(23)), "AdaptiveDemandModeChanged");
    EXPECT_EQ(event_type_name(static_cast<EventType>(24)), "Unknown");
    EXPECT_EQ(event_type_name(static_cast<EventType>(-1)), "Unknown");
}

TEST(Records, AgentStateAndDemandModeNames) {
    EXPECT_EQ(agent_state_name(AgentState::Registered), "Registered");
    EXPECT_EQ(agent_state_name(AgentState::Deregistered), "Deregistered");
    EXPECT_EQ(agent_state_name(static_cast<AgentState>(5)), "Unknown");
    EXPECT_EQ(demand_mode_name(DemandMode::Hybrid), "Hybrid");
    EXPECT_EQ(demand_mode_name(static_cast<DemandMode>(3)), "Unknown");
}

// The copy's path is changed and the copy destroyed, and the source's path must be unaffected, so
// the copy does not share the source's storage.
TEST(Records, EventCopiesOwnTheirCyclePath) {
    MonitorEvent source;
    source.cycle_path = std::vector<AgentId>{1, 2, 1};
    auto copy = std::make_unique<MonitorEvent>(source);
    copy->cycle_path->push_back(9);
    copy.reset();
    EXPECT_EQ(*source.cycle_path, (std::vector<AgentId>{1, 2, 1}));
}
