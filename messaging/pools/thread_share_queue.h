/// `corethreadsharequeue`: the base of everything that the send pool serves, one item at a time and in order: a
/// channel, a serial worker, a handler's response queue.
///
/// Ownership and threading: a sub-queue is reference counted, and the pool holds a reference while it has work for it.
/// The pool's lock guards the fields here; the virtual operations are called without it. A sub-queue holds no kernel
/// object, and its queue takes no block before the first item, so it is cheap to make and to keep idle.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/coreref.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "libs/common/ring_queue.h"

namespace CORE {

template <class T>
class corethreadshare;

template <class T>
class corethreadsharequeue : public coreref {
public:
    /// Consumes one item, on a pool thread.
    virtual void QueueHandler(std::unique_ptr<T> item) = 0;

    /// Called exactly once after the sub-queue was closed, when its last item has been consumed or discarded.
    virtual void QueueGracefulShutdownComplete() = 0;

    /// Takes an item that will not be consumed: it was waiting at an immediate close, or came too late.
    virtual void QueueDiscard(std::unique_ptr<T> item) { item.reset(); }

    /// Called on the consuming thread once no item waits any more, when `moreFollow()` has said otherwise before.
    virtual void QueueIdle() {}

protected:
    /// Within QueueHandler(): further items wait behind this one, and QueueIdle() comes after the last of them. False
    /// on any other thread.
    bool moreFollow() const { return batchThread_.load(std::memory_order_relaxed) == GetCurrentThreadId(); }

private:
    friend class corethreadshare<T>;

    enum class Phase : uint8_t {
        Detached,
        Open,
        Draining,  ///< closed gracefully; what is queued is still consumed
        Aborted,   ///< closed at once, while an item is being consumed
        Completed,
    };

    RingQueue<std::unique_ptr<T>> items_;  ///< no memory until the first item comes
    Phase phase_ = Phase::Detached;
    bool ready_ = false;          ///< on the pool's ready list
    DWORD consumer_ = 0;          ///< the thread that serves it, if one does
    bool producersWait_ = false;  ///< for the next of `spaceSignals_`
    uint32_t spaceSignals_ = 0;
    std::atomic<DWORD> batchThread_{};  ///< the consumer, while items wait behind the one that it consumes
};

}  // namespace CORE
