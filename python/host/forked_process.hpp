#pragma once

// Forked children. A child inherits the memory of the parent's managers, futures and monitors, but not their
// threads, and maybe locks those threads held. What it builds itself works as anywhere; what it inherited stays the
// parent's: a call on an inherited manager or future raises RuntimeError, and the exit hook and their destruction
// leave them alone, so that the child never joins, waits for or signals a thread it did not inherit.

#include <atomic>
#include <memory>
#include <type_traits>
#include <utility>

namespace pallacorde::python {

// How many forks lie between the process that imported the module and this one: 0 there. Everything a process must
// leave alone in its children is stamped with it.
inline std::atomic<unsigned> process_forks{0};

inline unsigned process_generation() noexcept {
    return process_forks.load(std::memory_order_relaxed);
}

// Keeps `value` from being destroyed, ever: a forked child's way to leave what its parent's threads use alone, and
// the exit hook's to leave what a thread it let go on still uses. The leak is the point.
// NOLINTBEGIN(clang-analyzer-cplusplus.NewDeleteLeaks): deliberate, as said.
template <typename T>
void leave_to_the_process_end(T&& value) {
    static_cast<void>(std::make_unique<std::decay_t<T>>(std::forward<T>(value)).release());
}
// NOLINTEND(clang-analyzer-cplusplus.NewDeleteLeaks)

// A value that a forked child does not destroy: its destruction is left to the process that built it. Nothing is
// allocated for that, so that a destructor may hold one.
template <typename T>
class ProcessBound {
public:
    template <typename... Args>
    explicit ProcessBound(Args&&... args) : generation_(process_generation()) {
        std::construct_at(&value_, std::forward<Args>(args)...);
    }
    ProcessBound(ProcessBound&& other) noexcept(std::is_nothrow_move_constructible_v<T>)
        : generation_(other.generation_) {
        std::construct_at(&value_, std::move(other.value_));
    }
    ProcessBound& operator=(ProcessBound&&) = delete;
    ~ProcessBound() {
        if (!inherited()) std::destroy_at(&value_);
    }

    // Whether the value was built by the parent of this forked process.
    bool inherited() const noexcept { return generation_ != process_generation(); }
    T& operator*() noexcept { return value_; }
    const T& operator*() const noexcept { return value_; }
    T* operator->() noexcept { return &value_; }
    const T* operator->() const noexcept { return &value_; }

private:
    unsigned generation_;
    union {
        T value_;
    };
};

// A shared object that a forked child does not destroy either. For the built-in monitors, whose locks the parent's
// threads may have held at the fork.
template <typename T, typename... Args>
std::shared_ptr<T> make_process_bound(Args&&... args) {
    return std::shared_ptr<T>(std::make_unique<T>(std::forward<Args>(args)...).release(),
                              [generation = process_generation()](T* object) {
                                  if (generation == process_generation()) std::default_delete<T>{}(object);
                              });
}

}  // namespace pallacorde::python
