#include "messaging/pools/pooled_queue.h"

#include <relaymesh/message.h>

namespace CORE {
namespace {

constexpr size_t kMinThreads = 1;
constexpr DWORD kIdleMs = 60'000;

}  // namespace

template <class T>
corepooledqueue<T>::corepooledqueue(const char* name, size_t maxThreads, size_t delayThreshold, unsigned long delayMs)
    : corepooledqueue{name, makeRef<corethreadgroup>("pooledqueue"), maxThreads, delayThreshold, delayMs} {}

template <class T>
corepooledqueue<T>::corepooledqueue(const char* name, Ref<corethreadgroup> group, size_t maxThreads,
                                    size_t delayThreshold, unsigned long delayMs)
    : corerunnable{name, nullptr, group.get()},
      threadGroup_{std::move(group)},
      maxThreads_{maxThreads},
      delayThreshold_{delayThreshold},
      delayMs_{delayMs} {}

template <class T>
void corepooledqueue<T>::startFirstThread() {
    threads_ = kMinThreads;
    if (!startReservedThread()) throw coreException(GetLastError(), L"corepooledqueue CreateThread FAILED");
}

template <class T>
void corepooledqueue<T>::Push(Item item, bool front) {
    coresync lock{lock_};
    if (isStopping()) {
        lock.unlock();
        return QueueReject(std::move(item));
    }
    items_.insert(front ? items_.begin() : items_.end(), std::move(item));

    const bool needsThread = items_.size() > threads_ - busy_ && threads_ < maxThreads_;
    if (needsThread) ++threads_;
    const bool mustWait = items_.size() > delayThreshold_;
    producersWait_ |= mustWait;
    const uint32_t signalsSeen = spaceSignals_;
    lock.unlock();

    work_.notifyOne();
    if (needsThread) startReservedThread();
    if (!mustWait) return;
    lock.lock();
    space_.wait(lock_, delayMs_, [&] { return spaceSignals_ != signalsSeen || isStopping(); });
}

template <class T>
auto corepooledqueue<T>::removeIf(const std::function<bool(const T&)>& matches) -> std::vector<Item> {
    std::vector<Item> removed;
    const coresync lock{lock_};
    for (Item& item : items_) {
        if (matches(*item)) removed.push_back(std::move(item));
    }
    std::erase(items_, nullptr);
    signalSpace();
    return removed;
}

template <class T>
auto corepooledqueue<T>::load() -> Load {
    const coresync lock{lock_};
    return {items_.size(), !isStopping() && busy_ + items_.size() >= maxThreads_};
}

template <class T>
void corepooledqueue<T>::Stop(bool drain, bool waitForThreads) {
    std::deque<Item> rejected;
    {
        const coresync lock{lock_};
        if (!drain) rejected.swap(items_);
        state_ = items_.empty() ? State::Stopped : State::Draining;
    }
    work_.notifyAll();
    space_.notifyAll();
    for (Item& item : rejected) QueueReject(std::move(item));
    if (waitForThreads) threadGroup_->wait();
}

template <class T>
void corepooledqueue<T>::run() {
    coresync lock{lock_};
    if (state_ == State::Created) {
        state_ = State::Running;
        lock.unlock();
        QueueStateChange(State::Running);
        lock.lock();
    }
    while (awaitWork()) {
        Item item = std::move(items_.front());
        items_.pop_front();
        const size_t remaining = items_.size();
        signalSpace();
        ++busy_;
        lock.unlock();
        QueueHandler(std::move(item), remaining);
        lock.lock();
        --busy_;
    }
    --threads_;
}

/// The thread is already counted, so that the maximum holds.
template <class T>
bool corepooledqueue<T>::startReservedThread() {
    if (start()) return true;
    const coresync lock{lock_};
    --threads_;
    return false;
}

/// False when this thread is to end.
template <class T>
bool corepooledqueue<T>::awaitWork() {
    const auto hasWork = [this] { return isStopping() || !items_.empty(); };
    while (!work_.wait(lock_, threads_ > kMinThreads ? kIdleMs : INFINITE, hasWork)) {
        if (threads_ - busy_ > kMinThreads || tearingDown()) return false;
    }
    if (items_.empty()) state_ = State::Stopped;
    return !items_.empty();
}

template <class T>
void corepooledqueue<T>::signalSpace() {
    if (!producersWait_ || items_.size() >= delayThreshold_) return;
    producersWait_ = false;
    ++spaceSignals_;
    space_.notifyAll();
}

template class corepooledqueue<Message>;

}  // namespace CORE
