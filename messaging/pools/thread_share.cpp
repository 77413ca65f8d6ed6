#include "messaging/pools/thread_share.h"

#include <relaymesh/message.h>

#include <algorithm>
#include <vector>

namespace CORE {
namespace {

constexpr size_t kMinThreads = 1;
constexpr DWORD kIdleMs = 30'000;

}  // namespace

template <class T>
corethreadshare<T>::corethreadshare(const char* name, size_t threshold)
    : corerunnable{name, nullptr, makeRef<corethreadgroup>("singlesetqueue").get()}, threshold_{threshold} {}

template <class T>
void corethreadshare<T>::startFirstThread() {
    threads_ = kMinThreads;
    if (!startReservedThread()) throw coreException(GetLastError(), L"corethreadshare first CreateThread FAILED");
}

template <class T>
void corethreadshare<T>::Attach(SubQueue& queue) {
    const coresync lock{lock_};
    if (queue.phase_ == Phase::Detached) queue.phase_ = Phase::Open;
}

template <class T>
void corethreadshare<T>::Push(SubQueue& queue, Item item, Entry entry) {
    // The item may hold the only other reference, and is no longer this thread's once the lock is released.
    const auto keep = Ref<SubQueue>::share(&queue);
    coresync lock{lock_};
    if (!accepts(queue, entry)) {
        lock.unlock();
        return QueueDiscard(queue, std::move(item));
    }
    if (entry == Entry::Front) {
        queue.items_.push_front(std::move(item));
    } else {
        queue.items_.push_back(std::move(item));
    }

    // Every ready sub-queue has a free thread of its own, so none of them waits for another's handler.
    const bool becomesReady = !queue.ready_ && !queue.consumer_;
    if (becomesReady) {
        ready_.push_back(keep);
        queue.ready_ = true;
    }
    const bool needsThread = becomesReady && ready_.size() > threads_ - busy_;
    if (needsThread) ++threads_;

    const bool mustWait =
        entry == Entry::Ordinary && queue.items_.size() > threshold_ && queue.consumer_ != GetCurrentThreadId();
    queue.producersWait_ |= mustWait;
    const uint32_t signalsSeen = queue.spaceSignals_;
    lock.unlock();

    if (becomesReady) work_.notifyOne();
    if (needsThread) startReservedThread();
    if (!mustWait) return;
    lock.lock();
    space_.wait(lock_, INFINITE, [&] { return queue.spaceSignals_ != signalsSeen || stopped_; });
}

template <class T>
size_t corethreadshare<T>::removeIf(SubQueue& queue, const std::function<bool(const T&)>& matches) {
    std::vector<Item> removed;  // deleted after the lock is released
    const coresync lock{lock_};
    removed.reserve(queue.items_.size());  // so that no item is lost halfway through when memory runs out
    queue.items_.eraseIf([&](Item& item) {
        if (!matches(*item)) return false;
        removed.push_back(std::move(item));
        return true;
    });
    signalSpace(queue);
    return removed.size();
}

template <class T>
bool corethreadshare<T>::CloseQueue(SubQueue& queue, bool graceful) {
    coresync lock{lock_};
    if (queue.phase_ == Phase::Detached) return false;
    if (queue.phase_ == Phase::Open) queue.phase_ = Phase::Draining;
    if (queue.phase_ == Phase::Draining && !graceful) {
        queue.phase_ = Phase::Aborted;
        discardWaiting(queue, lock);
    }
    completeIfDone(queue, lock);
    return true;
}

template <class T>
void corethreadshare<T>::Stop() {
    coresync lock{lock_};
    stopped_ = true;
    work_.notifyAll();
    space_.notifyAll();
    while (!ready_.empty()) {
        Ref<SubQueue> queue = ready_.front();
        discardWaiting(*queue, lock);
        completeIfDone(*queue, lock);
        releaseUnlocked(std::move(queue), lock);
    }
}

template <class T>
void corethreadshare<T>::run() {
    coresync lock{lock_};
    while (Ref<SubQueue> queue = nextReady()) {
        ++busy_;
        serve(*queue, lock);
        releaseUnlocked(std::move(queue), lock);
        --busy_;
    }
    --threads_;
}

template <class T>
bool corethreadshare<T>::accepts(const SubQueue& queue, Entry entry) const {
    if (stopped_) return false;
    return queue.phase_ == Phase::Open || (queue.phase_ == Phase::Draining && entry == Entry::Continuation);
}

/// The thread is already counted, so that no second one is started for the same work.
template <class T>
bool corethreadshare<T>::startReservedThread() {
    if (start()) return true;
    const coresync lock{lock_};
    --threads_;
    return false;
}

/// Null when this thread is to end.
template <class T>
auto corethreadshare<T>::nextReady() -> Ref<SubQueue> {
    const auto hasWork = [this] { return stopped_ || !ready_.empty(); };
    while (!work_.wait(lock_, threads_ > kMinThreads ? kIdleMs : INFINITE, hasWork)) {
        if (threads_ - busy_ > kMinThreads || tearingDown()) return nullptr;
    }
    if (stopped_) return nullptr;
    Ref<SubQueue> queue = std::move(ready_.front());
    ready_.pop_front();
    queue->ready_ = false;
    return queue;
}

/// A consumer may hold back what it makes of an item while more follow, so each run that said so ends with QueueIdle(),
/// also when what followed was removed or discarded. What comes meanwhile finds the sub-queue still served, and is
/// served next.
template <class T>
void corethreadshare<T>::serve(SubQueue& queue, coresync& lock) {
    const DWORD self = GetCurrentThreadId();
    queue.consumer_ = self;
    for (bool followed = false;; followed = false) {
        while (!queue.items_.empty() && !stopped_) {
            Item item = std::move(queue.items_.front());
            queue.items_.pop_front();
            const bool more = !queue.items_.empty();
            followed |= more;
            queue.batchThread_.store(more ? self : 0, std::memory_order_relaxed);
            signalSpace(queue);
            lock.unlock();
            QueueHandler(queue, std::move(item));
            lock.lock();
        }
        queue.batchThread_.store(0, std::memory_order_relaxed);
        if (!followed) break;
        lock.unlock();
        QueueIdle(queue);
        lock.lock();
    }
    if (stopped_) discardWaiting(queue, lock);
    queue.consumer_ = 0;
    completeIfDone(queue, lock);
}

/// For a sub-queue that accepts nothing more, and on which the caller has a reference.
template <class T>
void corethreadshare<T>::discardWaiting(SubQueue& queue, coresync& lock) {
    if (std::exchange(queue.ready_, false)) std::erase(ready_, &queue);
    RingQueue<Item> items = std::exchange(queue.items_, {});
    signalSpace(queue);
    lock.unlock();
    for (; !items.empty(); items.pop_front()) QueueDiscard(queue, std::move(items.front()));
    lock.lock();
}

template <class T>
void corethreadshare<T>::completeIfDone(SubQueue& queue, coresync& lock) {
    const bool closed = queue.phase_ == Phase::Draining || queue.phase_ == Phase::Aborted;
    if (!closed || queue.ready_ || queue.consumer_) return;
    queue.phase_ = Phase::Completed;
    lock.unlock();
    QueueGracefulShutdownComplete(queue);
    lock.lock();
}

template <class T>
void corethreadshare<T>::signalSpace(SubQueue& queue) {
    if (!queue.producersWait_ || queue.items_.size() > threshold_) return;
    queue.producersWait_ = false;
    ++queue.spaceSignals_;
    space_.notifyAll();
}

/// The last reference runs the sub-queue's destructor.
template <class T>
void corethreadshare<T>::releaseUnlocked(Ref<SubQueue> queue, coresync& lock) {
    lock.unlock();
    queue.reset();
    lock.lock();
}

template class corethreadshare<Message>;

}  // namespace CORE
