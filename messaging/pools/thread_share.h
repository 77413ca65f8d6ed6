/// `corethreadshare`: a pool of threads that serves many sub-queues, each by one thread at a time, so that the items of
/// one are consumed in order and a slow one holds up no other.
///
/// The pool starts a thread whenever a sub-queue has work and no thread is free, without upper limit; all but one leave
/// after 30 s without work. No virtual operation is called, and no item deleted, under the pool's lock.
#pragma once

#include <relaymesh/corethread.h>
#include <relaymesh/ref.h>

#include <deque>
#include <functional>
#include <memory>

#include "libs/common/runtime/condition.h"
#include "messaging/pools/thread_share_queue.h"

namespace CORE {

template <class T>
class corethreadshare : public corerunnable {
public:
    using Item = std::unique_ptr<T>;
    using SubQueue = corethreadsharequeue<T>;

    /// Lets a new sub-queue accept items.
    void Attach(SubQueue& queue);

    /// Has `queue` refuse further items and, unless `graceful`, discards those that wait. An immediate close may follow
    /// a graceful one that takes too long. False: `queue` was never attached, and no completion is coming.
    bool CloseQueue(SubQueue& queue, bool graceful);

    /// Ends the threads without waiting for them. Whatever is queued, now or later, is discarded.
    void Stop();

    struct ThreadCounts {
        size_t all;
        size_t busy;
    };

    ThreadCounts threadCounts() {
        const coresync lock{lock_};
        return {threads_, busy_};
    }

protected:
    /// How an item joins its sub-queue.
    enum class Entry {
        Ordinary,      ///< at the back; above the threshold the caller waits, unless it is the sub-queue's consumer
        NoWait,        ///< at the back
        Continuation,  ///< at the back, also of a sub-queue that is draining
        Front,
    };

    corethreadshare(const char* name, size_t threshold);

    /// For the end of the most derived constructor. Throws when there is no thread to be had.
    void startFirstThread();

    void Push(SubQueue& queue, Item item, Entry entry);

    /// Deletes the waiting items that `matches` picks and returns their number. `matches` runs under the pool's lock.
    size_t removeIf(SubQueue& queue, const std::function<bool(const T&)>& matches);

private:
    using Phase = typename SubQueue::Phase;

    void run() override;

    /// None of the four may throw.
    virtual void QueueHandler(SubQueue& queue, Item item) = 0;
    virtual void QueueDiscard(SubQueue& queue, Item item) = 0;
    virtual void QueueGracefulShutdownComplete(SubQueue& queue) = 0;
    virtual void QueueIdle(SubQueue& queue) = 0;

    bool accepts(const SubQueue& queue, Entry entry) const;
    bool startReservedThread();
    Ref<SubQueue> nextReady();
    void serve(SubQueue& queue, coresync& lock);
    void discardWaiting(SubQueue& queue, coresync& lock);
    void completeIfDone(SubQueue& queue, coresync& lock);
    void signalSpace(SubQueue& queue);
    static void releaseUnlocked(Ref<SubQueue> queue, coresync& lock);

    const size_t threshold_;
    corecritsec lock_;
    Condition work_;
    Condition space_;
    std::deque<Ref<SubQueue>> ready_;  ///< the sub-queues that have items and no thread
    size_t threads_ = 0;
    size_t busy_ = 0;
    bool stopped_ = false;
};

}  // namespace CORE
