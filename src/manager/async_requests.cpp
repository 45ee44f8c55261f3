/*
 * Runs each asynchronous request on a thread of its own and lets the request's waits be ended from
 * outside. start reaps threads that have ended, adds a Running entry and launches run, which
 * stores the outcome and then, under mutex_, marks the entry ended and lowers in_flight_.
 * wait_for_all waits for that count to reach zero and joins every thread.
 */
#include "manager/async_requests.hpp"

#include <exception>
#include <iterator>
#include <utility>

#include "manager/kept_verdicts.hpp"
#include "pallacorde/blocking_notice.hpp"

namespace pallacorde {

namespace {

// Set by run on each request thread and never cleared; every other thread reads null, which is how
// on_request_thread tells them apart.
thread_local AsyncRequestControl::State* running_request = nullptr;

}  // namespace

// ---- The control -----------------------------------------------------------------------------------

AsyncRequestControl::AsyncRequestControl(std::shared_ptr<State> state) noexcept : state_(std::move(state)) {}

bool AsyncRequestControl::on_request_thread() const noexcept {
    return state_ && State::current() == state_.get();
}

void AsyncRequestControl::end_wait() const noexcept {
    if (state_) state_->end();
}

AsyncRequestControl::State* AsyncRequestControl::State::current() noexcept {
    return running_request;
}

void AsyncRequestControl::State::follow(const std::shared_ptr<Waiter>& waiter) {
    ExclusiveLock<Mutex> lock(mutex_);
    waiter_ = waiter;
    // A wait that begins after end() is marked ended at once.
    if (ended_) waiter->ended.store(true);
}

void AsyncRequestControl::State::end() {
    std::shared_ptr<Waiter> waiting;
    {
        ExclusiveLock<Mutex> lock(mutex_);
        ended_ = true;
        // The waiter is taken under the lock but woken only after the lock is released, which
        // keeps mutex_ a leaf.
        waiting = waiter_.lock();
    }
    if (!waiting) return;
    waiting->ended.store(true);
    waiting->wake();
}

// ---- The requests ----------------------------------------------------------------------------------

AsyncRequest AsyncRequests::start(std::function<RequestStatus()> request) {
    std::list<Running> ended;
    {
        ExclusiveLock<Mutex> lock(mutex_);
        ended = take_ended();
    }
    // Joined outside the lock: run sets ended under mutex_ and returns right after, so join waits
    // at most for the thread's exit.
    join(ended);
    auto control = std::make_shared<AsyncRequestControl::State>(owner_);
    // The thread is made with the lock held, so that it cannot be found ended before its handle is in place.
    ExclusiveLock<Mutex> lock(mutex_);
    Running& running = running_.emplace_back(control);
    std::future<RequestStatus> future = running.outcome.get_future();
    try {
        // The lambda keeps a reference into running_; list nodes stay put across later insertions
        // and splices, so it stays valid until the entry is joined.
        running.thread = std::thread([this, &running, request = std::move(request)] { run(running, request); });
    } catch (...) {
        running_.pop_back();
        throw;
    }
    ++in_flight_;
    return {std::move(future), AsyncRequestControl(std::move(control))};
}

void AsyncRequests::run(Running& running, const std::function<RequestStatus()>& request) noexcept {
    running_request = running.control.get();
    try {
        running.outcome.set_value(request());
    } catch (...) {
        running.outcome.set_exception(std::current_exception());
    }
    // Once this block ends, the thread touches nothing in running, so take_ended may splice it
    // away as soon as it sees ended.
    ExclusiveLock<Mutex> lock(mutex_);
    running.ended = true;
    --in_flight_;
    cv_.notify_all();
}

std::list<AsyncRequests::Running> AsyncRequests::take_ended() {
    std::list<Running> ended;
    for (auto it = running_.begin(); it != running_.end();) {
        const auto next = std::next(it);
        if (it->ended) ended.splice(ended.end(), running_, it);
        it = next;
    }
    return ended;
}

void AsyncRequests::join(std::list<Running>& ended) {
    for (Running& running : ended) running.thread.join();
}

void AsyncRequests::wait_for_all(const std::function<void()>& end_waits) {
    // The thread's notice when it asks for pieces; none once the wait goes on whole.
    BlockingNotice* acting = current_blocking_notice();
    const Duration piece = acting ? acting->longest_sleep() : Duration(0);
    // A notice whose longest sleep is not positive is treated as no notice.
    if (piece <= Duration(0)) acting = nullptr;
    notice_blocking();
    std::list<Running> all;
    {
        ExclusiveLock<Mutex> lock(mutex_);
        while (in_flight_ != 0) {
            if (acting == nullptr) {
                cv_.wait(lock);
                continue;
            }
            cv_.wait_until(lock, Clock::now() + piece);
            if (in_flight_ == 0) break;
            // between_sleeps runs without the lock, so requests can still finish and lower
            // in_flight_ while it acts.
            lock.unlock();
            try {
                acting->between_sleeps();
            } catch (...) {
                end_waits();
                // From here on the loop takes the whole wait, and the notice that threw is not
                // called again.
                acting = nullptr;
            }
            lock.lock();
        }
        // in_flight_ is zero, so every entry is ended and all threads can be joined outside the
        // lock.
        all.splice(all.end(), running_);
    }
    join(all);
}

}  // namespace pallacorde
