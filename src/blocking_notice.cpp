/*
 * Keeps one current BlockingNotice per thread: a scope installs its notice and restores the
 * previous one when it ends, so scopes nest, and notice_blocking tells the innermost notice, if
 * there is one, before the thread blocks.
 */
#include "pallacorde/blocking_notice.hpp"

#include "pallacorde/internal/noticing_locks.hpp"

namespace pallacorde {

namespace {

thread_local BlockingNotice* current_notice = nullptr;

}  // namespace

BlockingNoticeScope::BlockingNoticeScope(BlockingNotice& notice) noexcept : previous_(current_notice) {
    current_notice = &notice;
}

BlockingNoticeScope::~BlockingNoticeScope() {
    current_notice = previous_;
}

namespace internal {

BlockingNotice* current_blocking_notice() noexcept {
    return current_notice;
}

void notice_blocking() noexcept {
    if (current_notice) current_notice->before_blocking();
}

}  // namespace internal

}  // namespace pallacorde
