// The kept verdicts alone, against a ledger: what a grant or a release marks, whom it wakes, and that a verdict
// left unmarked is still what a fresh attempt finds.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <vector>

#include "../../src/manager/allocation_state.hpp"
#include "../../src/manager/dense_ledger.hpp"
#include "../../src/manager/kept_verdicts.hpp"
#include "counting_notice.hpp"
#include "finishes_within.hpp"

namespace pallacorde {
namespace {

using namespace std::chrono_literals;

// Capacity 4 of type 1 and 5 of type 2. Agent 1 (maximum 4 of type 1) holds 2, agent 2 (maximum 2) holds 1, agent 3
// holds 1 of type 2 and needs nothing more: one more unit of type 1 for agent 1 is unsafe, with agent 3 able to
// finish in that test and agent 2 stuck.
class KeptVerdictsTest : public ::testing::Test {
public:
    void SetUp() override {
        state.add_resource(Resource(1, "one", ResourceCategory::Custom, 4));
        state.add_resource(Resource(2, "two", ResourceCategory::Custom, 5));
        first = add_agent({{1, 4}});
        second = add_agent({{1, 2}});
        third = add_agent({{2, 1}});
        state.allocate(first, 1, 2);
        state.allocate(second, 1, 1);
        state.allocate(third, 2, 1);
    }
    AgentId add_agent(const ResourceUnits& maxima) {
        Agent agent(0, "agent", PRIORITY_NORMAL);
        for (const auto& [type, max] : maxima) agent.declare_max_need(type, max);
        return state.add_agent(agent);
    }
    // A verdict kept from a fresh attempt of the request.
    KeptVerdict kept(AgentId agent, ResourceTypeId type, Units quantity) {
        KeptVerdict verdict;
        verdict.resource_type = type;
        verdict.agent_id = agent;
        verdict.quantity = quantity;
        verdict.keep(attempt(agent, type, quantity), state.kept_ledger());
        return verdict;
    }
    Attempt attempt(AgentId agent, ResourceTypeId type, Units quantity) {
        return state.attempt_declared(agent, type, quantity, false, false);
    }

    AllocationState state;
    WaitingRequests waiting;
    KeptVerdicts verdicts{waiting};
    AgentId first = 0, second = 0, third = 0;
};

TEST_F(KeptVerdictsTest, OnlyVerdictsThatDidNotGrantAreKeptAndOnlyUntilTheEpochMoves) {
    KeptVerdict unsafe = kept(first, 1, 1);
    EXPECT_EQ(unsafe.outcome, AttemptOutcome::Unsafe);
    EXPECT_TRUE(unsafe.still_holds(state.kept_ledger()));
    EXPECT_EQ(kept(first, 1, 9).outcome, AttemptOutcome::Insufficient);
    EXPECT_TRUE(kept(first, 1, 9).still_holds(state.kept_ledger()));
    EXPECT_FALSE(kept(second, 1, 1).still_holds(state.kept_ledger()));  // safe: never kept
    KeptVerdict recheck = kept(first, 1, 1);
    recheck.always_recheck = true;
    EXPECT_FALSE(recheck.still_holds(state.kept_ledger()));
    state.set_max_claim(first, 1, 4);  // a claim change moves the epoch
    EXPECT_FALSE(unsafe.still_holds(state.kept_ledger()));
}

// Each case, once with the queued verdict left as its attempt made it and once filed.
template <typename Case, std::size_t N>
std::vector<std::pair<Case, bool>> cases_and_filing(const Case (&cases)[N]) {
    std::vector<std::pair<Case, bool>> both;
    for (const Case& c : cases) {
        both.emplace_back(c, false);
        both.emplace_back(c, true);
    }
    return both;
}

TEST_F(KeptVerdictsTest, AReleaseMarksOnlyTheVerdictsItMayChange) {
    struct Case {
        const char* what;
        AgentId releaser;
        ResourceTypeId released;
        Units requested;  // by the first agent, of type 1
        bool marked;
    };
    const Case cases[] = {
        {"unsafe, released by an agent that could finish", 3, 2, 1, false},
        {"unsafe, released by a stuck agent", 2, 1, 1, true},
        {"unsafe, released by a stuck agent, of a type no stuck agent was short of", 2, 2, 1, false},
        {"unsafe, released by the stuck requester, of a type another stuck agent was short of", 1, 1, 1, true},
        {"short of units, a release of its type", 3, 1, 9, true},
        {"short of units, a release of another type", 3, 2, 9, false},
    };
    // A queued or waiting verdict is marked alike whether it was filed after its attempt or not.
    for (const auto& [c, settled] : cases_and_filing(cases)) {
        SCOPED_TRACE(c.what);
        SCOPED_TRACE(settled ? "filed" : "not filed");
        KeptVerdict& queued = verdicts.of_queued(1, 1);
        queued = kept(first, 1, c.requested);
        if (settled) verdicts.settle_queued(1, state.kept_ledger());
        EXPECT_EQ(verdicts.filed_holding(1, state.kept_ledger()) != nullptr, settled);
        const auto waiter = std::make_shared<Waiter>();
        waiter->verdict = kept(first, 1, c.requested);
        const WaitingRequests::Listed listed(waiting, *waiter);
        if (settled) waiting.settle(*waiter, state.kept_ledger());
        const ResourceTypeId types[] = {c.released};
        const Wakes wakes = verdicts.note_release(state.kept_ledger(), c.releaser, types);
        EXPECT_EQ(wakes.processor, c.marked);
        EXPECT_EQ(wakes.waiters,
                  c.marked ? std::vector<std::shared_ptr<Waiter>>{waiter} : std::vector<std::shared_ptr<Waiter>>{});
        EXPECT_EQ(waiter->marked.load(), c.marked);
        EXPECT_EQ(waiter->verdict.valid, !c.marked);
        // A marked verdict is no longer filed; an unmarked one stays as it was.
        EXPECT_EQ(verdicts.filed_holding(1, state.kept_ledger()) != nullptr, settled && !c.marked);
        // The wake-up ends the waiter's next sleep at once, however long its poll: it does not block. A lost one
        // sleeps to the bound.
        for (const auto& woken : wakes.waiters) woken->wake();
        if (c.marked) {
            testing::CountingNotice sleeps;
            const BlockingNoticeScope scope(sleeps);
            EXPECT_TRUE(waiter->sleep_one_poll(Clock::now() + testing::kGenerousDeadline, 1h));
            EXPECT_EQ(sleeps.count(), 0);
        }
        verdicts.forget_queued(1);
    }
    EXPECT_EQ(verdicts.queued_count(), 0u);
}

// A deregistration is judged before the agent's row goes, on its holding; its units come back as a release by it
// would bring them. Verdicts short of units that it does not concern hold through the removal itself.
struct DeregistrationCase {
    const char* what;
    AgentId requester;  // of type 1
    Units requested;
    AgentId removed;
    bool marked;
    bool processor;  // the queued request of a removed agent is cancelled with it
    // The third agent's claim of type 2 raised past the capacity first: it can never finish, and the state is
    // unsafe before any request.
    bool third_stuck;
};
const DeregistrationCase kDeregistrations[] = {
    {"unsafe, the removal of an agent that could finish", 1, 1, 3, false, false, false},
    {"unsafe, the removal of a stuck agent holding what another was short of", 1, 1, 2, true, true, false},
    {"unsafe, the removal of the only agent that could not finish", 2, 1, 3, true, true, true},
    {"short of units, the removal of an agent holding its type", 1, 9, 2, true, true, false},
    {"short of units, the removal of an agent holding another type", 1, 9, 3, false, false, false},
    {"short of units, the removal of its own agent", 1, 9, 1, true, false, false},
    {"short of units, the removal of its own agent, holding another type", 3, 9, 3, true, false, false},
    {"unsafe, the removal of its own agent", 1, 1, 1, true, false, false},
};

// The parameter: the case, and whether the verdicts were filed after their attempt.
class DeregistrationTest : public KeptVerdictsTest,
                           public ::testing::WithParamInterface<std::tuple<std::size_t, bool>> {};

TEST_P(DeregistrationTest, ADeregistrationMarksOnlyTheVerdictsItMayChange) {
    const auto [index, settled] = GetParam();
    const DeregistrationCase& c = kDeregistrations[index];
    SCOPED_TRACE(c.what);
    if (c.third_stuck) {
        ASSERT_TRUE(state.set_max_claim(third, 2, 6));
    }
    state.ledger();
    KeptVerdict& queued = verdicts.of_queued(1, 1);
    queued = kept(c.requester, 1, c.requested);
    if (settled) verdicts.settle_queued(1, state.kept_ledger());
    const auto waiter = std::make_shared<Waiter>();
    waiter->verdict = kept(c.requester, 1, c.requested);
    const WaitingRequests::Listed listed(waiting, *waiter);
    if (settled) waiting.settle(*waiter, state.kept_ledger());
    std::vector<ResourceTypeId> held;
    for (const auto& [type, units] : state.find_agent(c.removed)->current_allocation()) held.push_back(type);
    const Wakes wakes = verdicts.note_deregistration(state.kept_ledger(), c.removed, held);
    ASSERT_TRUE(state.remove_agent(c.removed));
    EXPECT_EQ(wakes.processor, c.processor);
    EXPECT_EQ(wakes.waiters,
              c.marked ? std::vector<std::shared_ptr<Waiter>>{waiter} : std::vector<std::shared_ptr<Waiter>>{});
    EXPECT_EQ(waiter->marked.load(), c.marked);
    // Short of units and unmarked, it still holds after the removal (which moved the ledger's epoch).
    EXPECT_EQ(waiter->verdict.still_holds(state.kept_ledger()), !c.marked && c.requested == 9);
    EXPECT_EQ(verdicts.filed_holding(1, state.kept_ledger()) != nullptr, settled && !c.marked && c.requested == 9);
}

INSTANTIATE_TEST_SUITE_P(EveryCase, DeregistrationTest,
                         ::testing::Combine(::testing::Range<std::size_t>(0, std::size(kDeregistrations)),
                                            ::testing::Bool()));

TEST_F(KeptVerdictsTest, AGrantOfItsTypeStopsKeepingOnlyUnsafeVerdicts) {
    KeptVerdict& unsafe = verdicts.of_queued(1, 1);
    unsafe = kept(first, 1, 1);
    KeptVerdict& other_type = verdicts.of_queued(2, 2);
    other_type = kept(first, 1, 1);
    other_type.resource_type = 2;
    KeptVerdict& insufficient = verdicts.of_queued(3, 1);
    insufficient = kept(first, 1, 9);
    for (const RequestId id : {1, 3}) verdicts.settle_queued(id, state.kept_ledger());
    // Waiters alike, filed or not; a grant marks them without waking them.
    std::vector<std::shared_ptr<Waiter>> waiters;
    std::vector<std::unique_ptr<WaitingRequests::Listed>> listed;
    for (const auto& [quantity, filed] : {std::pair{1, true}, {1, false}, {9, true}, {9, false}}) {
        waiters.push_back(std::make_shared<Waiter>());
        waiters.back()->verdict = kept(first, 1, quantity);
        listed.push_back(std::make_unique<WaitingRequests::Listed>(waiting, *waiters.back()));
        if (filed) waiting.settle(*waiters.back(), state.kept_ledger());
    }
    verdicts.note_grant(state.kept_ledger(), 1);
    EXPECT_FALSE(verdicts.of_queued(1, 1).valid);
    EXPECT_TRUE(verdicts.of_queued(2, 2).valid);
    EXPECT_TRUE(verdicts.of_queued(3, 1).valid);
    for (std::size_t i = 0; i < waiters.size(); ++i) {
        SCOPED_TRACE(i);
        const bool unsafe_one = i < 2;
        EXPECT_EQ(waiters[i]->verdict.valid, !unsafe_one);
        EXPECT_EQ(waiters[i]->marked.load(), unsafe_one);
    }
    ResourceRequest pending;
    pending.id = 3;
    verdicts.forget_queued_except({pending});
    EXPECT_EQ(verdicts.queued_count(), 1u);
}

// The proof beside note_release and note_grant, checked with both filings: over seeded random grants, releases,
// claim changes and registrations, a queued or waiting verdict that still holds after them is what a fresh attempt
// finds, and a waiting one that no longer does was marked or the epoch of its kind moved, as its poll reads them.
TEST_F(KeptVerdictsTest, AVerdictLeftUnmarkedIsWhatAFreshAttemptFinds) {
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        std::mt19937 random(seed);
        const auto pick = [&](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
        AllocationState fresh;
        fresh.add_resource(Resource(1, "one", ResourceCategory::Custom, 3 + pick(6)));
        fresh.add_resource(Resource(2, "two", ResourceCategory::Custom, 3 + pick(6)));
        std::vector<AgentId> agents;
        for (int i = 0; i < 4; ++i) {
            Agent agent(0, "agent", PRIORITY_NORMAL);
            agent.declare_max_need(1, pick(7));
            agent.declare_max_need(2, pick(7));
            agents.push_back(fresh.add_agent(agent));
        }
        WaitingRequests list;
        KeptVerdicts kept_verdicts(list);
        std::vector<std::pair<RequestId, ResourceRequest>> requests;
        struct Waiting {
            ResourceRequest request;
            std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
            std::unique_ptr<WaitingRequests::Listed> listed;
        };
        std::vector<std::unique_ptr<Waiting>> waiters;
        const auto try_once = [&](const ResourceRequest& r) {
            return fresh.attempt_declared(r.agent_id, r.resource_type, r.quantity, true, false);
        };
        // A fresh attempt kept and filed, as a waiting request's attempt does.
        const auto attempt_waiting = [&](Waiting& w) {
            w.waiter->verdict.keep(try_once(w.request), fresh.kept_ledger());
            list.settle(*w.waiter, fresh.kept_ledger());
        };
        for (int step = 0; step < 200; ++step) {
            const AgentId agent = agents[pick(4)];
            const ResourceTypeId type = 1 + pick(2);
            const Units quantity = 1 + pick(3);
            ResourceRequest request;
            request.id = static_cast<RequestId>(step + 1);
            request.agent_id = agent;
            request.resource_type = type;
            request.quantity = quantity;
            const int action = pick(20);
            if (action < 10) {
                const Attempt attempt = try_once(request);
                if (attempt.outcome == AttemptOutcome::Safe) {
                    fresh.allocate(agent, type, quantity);
                    fresh.set_known_safe(true);
                    kept_verdicts.note_grant(fresh.kept_ledger(), type);
                } else if (action % 2 == 0) {
                    KeptVerdict& verdict = kept_verdicts.of_queued(request.id, type);
                    verdict.agent_id = agent;
                    verdict.quantity = quantity;
                    verdict.keep(attempt, fresh.kept_ledger());
                    requests.emplace_back(request.id, request);
                } else {
                    auto& w = *waiters.emplace_back(std::make_unique<Waiting>());
                    w.request = request;
                    w.waiter->verdict.resource_type = type;
                    w.waiter->verdict.agent_id = agent;
                    w.waiter->verdict.quantity = quantity;
                    w.listed = std::make_unique<WaitingRequests::Listed>(list, *w.waiter);
                    attempt_waiting(w);
                }
            } else if (action == 19) {
                fresh.set_max_claim(agent, type, fresh.find_agent(agent)->max_needs().at(type) + 1);  // a new epoch
            } else if (action == 18) {
                // A new epoch, by which verdicts short of units do not hold; the new agent requests nothing.
                fresh.add_agent(Agent(0, "idle", PRIORITY_NORMAL));
                fresh.ledger();
            } else if (fresh.find_agent(agent)->current_allocation().contains(type)) {
                fresh.release(agent, type, quantity);
                const ResourceTypeId types[] = {type};
                kept_verdicts.note_release(fresh.kept_ledger(), agent, types);
            }
            for (const auto& [id, kept_request] : requests) {
                KeptVerdict& verdict = kept_verdicts.of_queued(id, kept_request.resource_type);
                if (!verdict.still_holds(fresh.kept_ledger())) continue;
                ASSERT_EQ(try_once(kept_request).outcome, verdict.outcome) << "request " << id << " at step " << step;
                kept_verdicts.settle_queued(id, fresh.kept_ledger());  // filed for the next changes
            }
            for (const auto& w : waiters) {
                const KeptVerdict& verdict = w->waiter->verdict;
                const Waiter::Watch& watch = w->waiter->watch;
                const DenseLedger& ledger = fresh.kept_ledger();
                const bool watched = watch.holds && !w->waiter->marked.load() &&
                                     watch.epoch == (watch.unsafe ? ledger.epoch() : ledger.shortage_epoch());
                ASSERT_EQ(watched, verdict.still_holds(fresh.kept_ledger())) << "waiter at step " << step;
                if (watched) {
                    ASSERT_EQ(try_once(w->request).outcome, verdict.outcome) << "waiter at step " << step;
                } else {
                    attempt_waiting(*w);  // its poll would have it attempt again
                }
            }
        }
    }
}

// ---- The poll of a waiting request, without the registry lock ---------------------------------------------

// What the poll reads: the ledger's epochs, and what the test sets; counts the polls that found the verdict holding.
class FakePollHost final : public PollHost {
public:
    explicit FakePollHost(const DenseLedger& ledger)
        : epoch_(ledger.epoch_counter()), shortage_epoch_(ledger.shortage_epoch_counter()) {}
    std::uint64_t ledger_epoch() const noexcept override { return epoch_.load(); }
    std::uint64_t shortage_epoch() const noexcept override { return shortage_epoch_.load(); }
    bool processor_running() const noexcept override { return running.load(); }
    bool waits_ended() const noexcept override { return ended.load(); }
    void verify(const Waiter&) const override { ++kept_polls; }

    std::atomic<bool> running{true};
    std::atomic<bool> ended{false};
    mutable std::atomic<int> kept_polls{0};

private:
    const std::atomic<std::uint64_t>& epoch_;
    const std::atomic<std::uint64_t>& shortage_epoch_;
};

// The deadline of a waiter's poll on a thread of its own: past the bound of the test's wait for it, so that a lost
// wake-up shows as that bound being hit, and yet near enough that the thread of a failed test ends.
constexpr auto kPollDeadline = 2 * testing::kGenerousDeadline;

// A waiter settled on the fixture's state after its attempt, whose poll runs on a thread of its own.
class PollTest : public KeptVerdictsTest {
public:
    // A test that failed before its poll ended ends it, as the manager ends every wait.
    void TearDown() override {
        if (poll.valid()) end_poll();
    }
    void wait_as(Units quantity, Duration poll_interval) {
        state.ledger();  // rebuilt after the registrations: a verdict short of units is kept only on a current one
        waiter->verdict = kept(first, 1, quantity);
        listed.emplace(waiting, *waiter);
        waiting.settle(*waiter, state.kept_ledger());
        poll = std::async(std::launch::async, [this, poll_interval] {
            const BlockingNoticeScope scope(notice);
            return WaitingRequests::wait_for_attempt(*waiter, Clock::now() + kPollDeadline, poll_interval, host);
        });
    }
    // How the poll ended (whether an attempt is due), absent when it did not within the bound; it is then ended.
    std::optional<bool> ended() {
        const bool in_time = poll.wait_for(testing::kGenerousDeadline) == std::future_status::ready;
        if (!in_time) end_poll();
        const bool attempt_due = poll.get();
        return in_time ? std::optional<bool>(attempt_due) : std::nullopt;
    }
    void end_poll() {
        host.ended = true;
        waiting.wake_all();
    }
    // A release as the manager makes it: marks, then wakes whom it marked; returns how many.
    std::size_t release(AgentId agent, ResourceTypeId type, Units quantity) {
        state.release(agent, type, quantity);
        const ResourceTypeId types[] = {type};
        const Wakes wakes = verdicts.note_release(state.kept_ledger(), agent, types);
        for (const auto& woken : wakes.waiters) woken->wake();
        return wakes.waiters.size();
    }

    FakePollHost host{state.kept_ledger()};
    testing::CountingNotice notice;
    std::shared_ptr<Waiter> waiter = std::make_shared<Waiter>();
    std::optional<WaitingRequests::Listed> listed;
    std::future<bool> poll;
};

// How a wait ends: the first agent's request of type 1 (1 unit is unsafe, 9 short of units) and the change.
struct WaitEnd {
    const char* what;
    Units requested;
    std::function<void(PollTest&)> change;
    bool attempt_due;
    int kept_polls;  // that found the verdict holding: the last one's ending wake-up changed nothing the poll reads
};
const WaitEnd kWaitEnds[] = {
    {"unsafe, a release by a stuck agent", 1, [](PollTest& t) { EXPECT_EQ(t.release(t.second, 1, 1), 1u); }, true, 1},
    {"short of units, a release of its type", 9, [](PollTest& t) { EXPECT_EQ(t.release(t.second, 1, 1), 1u); }, true,
     1},
    {"unsafe, the manager stopped", 1,
     [](PollTest& t) {
         t.host.running = false;
         t.waiting.wake_all();
     },
     true, 1},
    {"the waits ended", 9,
     [](PollTest& t) {
         t.host.ended = true;
         t.waiting.wake_all();
     },
     false, 2},
};

class WaitEndTest : public PollTest, public ::testing::WithParamInterface<std::size_t> {};

// With a one-hour poll, changes that cannot concern the verdict leave the waiter asleep (a wake-up of every waiter
// with nothing changed only makes it sleep again), and one that may ends the wait at once.
TEST_P(WaitEndTest, AWaiterSleepsThroughWhatCannotConcernItAndIsWokenByWhatMay) {
    const WaitEnd& c = kWaitEnds[GetParam()];
    SCOPED_TRACE(c.what);
    wait_as(c.requested, 1h);
    ASSERT_TRUE(notice.wait_for_waits(1));
    // A release and a grant of type 2 by the agent that can finish.
    EXPECT_EQ(release(third, 2, 1), 0u);
    state.allocate(third, 2, 1);
    verdicts.note_grant(state.kept_ledger(), 2);
    EXPECT_FALSE(waiter->marked.load());
    waiting.wake_all();
    ASSERT_TRUE(notice.wait_for_waits(2));
    EXPECT_EQ(poll.wait_for(0s), std::future_status::timeout);
    c.change(*this);
    EXPECT_EQ(ended(), std::optional<bool>(c.attempt_due));
    EXPECT_EQ(notice.count(), 2);
    EXPECT_EQ(host.kept_polls.load(), c.kept_polls);
}

INSTANTIATE_TEST_SUITE_P(EveryEnd, WaitEndTest, ::testing::Range<std::size_t>(0, std::size(kWaitEnds)));

// What wakes nobody is seen at the next poll: a grant of the waiter's own type (which may leave an unsafe request
// short of units) marks it, and a registration, capacity or claim change moves the epoch.
TEST_F(PollTest, AGrantOfItsTypeIsSeenAtTheNextPoll) {
    wait_as(1, 1ms);
    state.allocate(second, 1, 1);
    verdicts.note_grant(state.kept_ledger(), 1);
    EXPECT_TRUE(waiter->marked.load());
    EXPECT_EQ(ended(), std::optional<bool>(true));
}

TEST_F(PollTest, ANewEpochIsSeenAtTheNextPoll) {
    for (const Units requested : {1, 9}) {  // unsafe, short of units
        SCOPED_TRACE(requested);
        listed.reset();
        wait_as(requested, 1ms);
        ASSERT_TRUE(state.set_capacity(2, 6 + requested));
        EXPECT_FALSE(waiter->marked.load());
        EXPECT_EQ(ended(), std::optional<bool>(true));
    }
}

// A registration moves the ledger's epoch, which an unsafe verdict holds by, but not its shortage epoch: a waiter
// short of units sleeps through it (a wake-up with nothing changed only makes it sleep again).
TEST_F(PollTest, AWaiterShortOfUnitsSleepsThroughARegistration) {
    wait_as(9, 1h);
    ASSERT_TRUE(notice.wait_for_waits(1));
    add_agent({{1, 1}});
    state.ledger();
    waiting.wake_all();
    ASSERT_TRUE(notice.wait_for_waits(2));
    EXPECT_EQ(poll.wait_for(0s), std::future_status::timeout);
    EXPECT_EQ(release(second, 1, 1), 1u);
    EXPECT_EQ(ended(), std::optional<bool>(true));
    EXPECT_EQ(notice.count(), 2);
}

// Marked, or stopped while unsafe, between its attempt and its poll: the next attempt is due without a wait (one
// would last to the bound).
TEST_F(PollTest, AWaiterMarkedSinceItSettledDoesNotWait) {
    state.ledger();
    waiter->verdict = kept(first, 1, 1);
    listed.emplace(waiting, *waiter);
    waiting.settle(*waiter, state.kept_ledger());
    const BlockingNoticeScope scope(notice);
    const auto bound = [] { return Clock::now() + testing::kGenerousDeadline; };
    host.running = false;
    EXPECT_TRUE(WaitingRequests::wait_for_attempt(*waiter, bound(), 1h, host));
    host.running = true;
    waiter->marked = true;
    EXPECT_TRUE(WaitingRequests::wait_for_attempt(*waiter, bound(), 1h, host));
    waiting.settle(*waiter, state.kept_ledger());                                      // an attempt clears the mark
    EXPECT_FALSE(WaitingRequests::wait_for_attempt(*waiter, Clock::now(), 1h, host));  // past the deadline
    EXPECT_EQ(notice.count(), 0);
}

}  // namespace
}  // namespace pallacorde
