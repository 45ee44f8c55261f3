#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <thread>
#include <utility>

#include "library_locks.hpp"
#include "pallacorde/resource_manager.hpp"
#include "pallacorde/types.hpp"

namespace pallacorde {

struct Waiter;

// What an asynchronous request shares with its control: the manager it belongs to and the end of its waits.
class AsyncRequestControl::State {
public:
    explicit State(const void* owner) noexcept : owner_(owner) {}

    // The request that the calling thread runs; null on other threads.
    static State* current() noexcept;
    // The manager that runs it.
    const void* owner() const noexcept { return owner_; }

    // On the request's thread, for each wait that begins there (its own, and those of calls its events make): once
    // the request's waits are ended, the wait ends at its next check.
    void follow(const std::shared_ptr<Waiter>& waiter) PALLACORDE_EXCLUDES(mutex_);
    // Ends the wait followed now and every later one.
    void end() PALLACORDE_EXCLUDES(mutex_);

private:
    const void* const owner_;
    // A leaf: taken with the registry lock held (follow), never while a waiter is woken.
    Mutex mutex_;
    bool ended_ PALLACORDE_GUARDED_BY(mutex_) = false;
    std::weak_ptr<Waiter> waiter_ PALLACORDE_GUARDED_BY(mutex_);
};

// The asynchronous requests of one manager, each on a thread of the manager's own: started here, counted in flight
// until their outcome is stored, and joined by the next start once ended, or at the end by wait_for_all.
class AsyncRequests {
public:
    explicit AsyncRequests(const void* owner) noexcept : owner_(owner) {}
    AsyncRequests(const AsyncRequests&) = delete;
    AsyncRequests& operator=(const AsyncRequests&) = delete;
    ~AsyncRequests() = default;

    // Runs `request` on a new thread; what it returns or throws arrives in the future. The promise stays here until
    // the thread is joined, so that the request's thread never frees the shared state (and what an exception in it
    // holds) after the future's holders have let go of it. When no thread can be started, the platform's error
    // propagates and nothing is counted.
    AsyncRequest start(std::function<RequestStatus()> request) PALLACORDE_EXCLUDES(mutex_);
    // Waits until every request has stored its outcome, then joins their threads. The wait sleeps in pieces when the
    // thread's notice asks for them (BlockingNotice); it cannot end early (it is the manager's destructor's), so what
    // between_sleeps throws is dropped, `end_waits` is called to end the requests' waits, and the wait goes on whole.
    void wait_for_all(const std::function<void()>& end_waits) PALLACORDE_EXCLUDES(mutex_);

private:
    struct Running {
        explicit Running(std::shared_ptr<AsyncRequestControl::State> state) : control(std::move(state)) {}
        std::shared_ptr<AsyncRequestControl::State> control;
        std::promise<RequestStatus> outcome;
        std::thread thread;
        bool ended = false;  // under mutex_: the outcome is stored and the thread touches nothing here any more
    };

    void run(Running& running, const std::function<RequestStatus()>& request) noexcept PALLACORDE_EXCLUDES(mutex_);
    // Takes the requests that have ended off the list, for their threads to be joined without the lock.
    std::list<Running> take_ended() PALLACORDE_REQUIRES(mutex_);
    static void join(std::list<Running>& ended);

    const void* const owner_;
    Mutex mutex_;
    ConditionVariable cv_;
    std::list<Running> running_ PALLACORDE_GUARDED_BY(mutex_);
    std::size_t in_flight_ PALLACORDE_GUARDED_BY(mutex_) = 0;
};

}  // namespace pallacorde
