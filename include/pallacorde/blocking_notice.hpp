#pragma once

#include <chrono>

#include "pallacorde/cxx_standard.hpp"

// A thread may set a BlockingNotice for a scope. The library's locks that give notice (the manager's, the metrics
// monitor's, a waiting request's) try first without blocking and, only when that fails, call the thread's notice
// before they block; the waits call it before they sleep. A caller that holds something other threads may need
// while they hold such a lock (an embedding interpreter's lock, say) can so keep it on the calls that finish at once
// and give it up before any that would wait.
namespace pallacorde {

// What a thread does right before it blocks in one of the library's noticing locks or waits.
class BlockingNotice {
public:
    // Called on the notice's own thread, at each block inside its scope.
    virtual void before_blocking() noexcept = 0;

    // For a thread that must act while it waits (run an embedding interpreter's signal handlers, say): the longest a
    // wait that allows it sleeps in one piece; zero, the default, keeps every wait whole. Such a wait (a waiting
    // request's sleep between attempts, the join of the queue-processing thread at a stop, a wait for a future
    // through the library's noticing wait) calls between_sleeps after each piece with no lock of the library held.
    // What that throws ends the wait, and the operation waiting ends with it: a request then leaves with nothing
    // granted and nothing kept of it.
    virtual std::chrono::nanoseconds longest_sleep() const noexcept { return {}; }
    virtual void between_sleeps() {}

protected:
    ~BlockingNotice() = default;
};

// Makes a notice the calling thread's for the scope's lifetime; the thread's previous notice (or none) is restored
// when the scope ends, so scopes nest.
class BlockingNoticeScope {
public:
    explicit BlockingNoticeScope(BlockingNotice& notice) noexcept;
    ~BlockingNoticeScope();

    BlockingNoticeScope(const BlockingNoticeScope&) = delete;
    BlockingNoticeScope& operator=(const BlockingNoticeScope&) = delete;

private:
    BlockingNotice* previous_;
};

}  // namespace pallacorde
