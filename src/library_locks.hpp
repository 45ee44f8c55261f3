#pragma once

#include "pallacorde/internal/noticing_locks.hpp"
#include "pallacorde/internal/thread_annotations.hpp"

// The library's own code names its lock types and noticing waits without the internal namespace.
namespace pallacorde {

using internal::ConditionVariable;
using internal::current_blocking_notice;
using internal::ExclusiveLock;
using internal::Mutex;
using internal::notice_blocking;
using internal::NoticingConditionVariable;
using internal::NoticingMutex;
using internal::NoticingSharedMutex;
using internal::SharedLock;
using internal::wait_noticing;

}  // namespace pallacorde
