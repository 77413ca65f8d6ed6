/// `corepooledqueue`: one first-in first-out list, served by a bounded pool of threads, that slows its producers down
/// when it grows long.
///
/// Threads are started as they are needed; all but one leave after 60 s without work. No virtual operation is called
/// under the queue's lock.
#pragma once

#include <relaymesh/corethread.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "libs/common/runtime/condition.h"

namespace CORE {

template <class T>
class corepooledqueue : public corerunnable {
public:
    using Item = std::unique_ptr<T>;

    /// Rejects every further item. Those that wait are still served with `drain`, and rejected without.
    void Stop(bool drain, bool waitForThreads);

protected:
    enum class State { Created, Running, Draining, Stopped };

    struct Load {
        size_t waiting;
        bool saturated;  ///< every thread that the queue may have has an item to serve
    };

    corepooledqueue(const char* name, size_t maxThreads, size_t delayThreshold, unsigned long delayMs);

    /// For the end of the most derived constructor. Throws when there is no thread to be had.
    void startFirstThread();

    /// Queues an item. When that leaves more than the delay threshold, the caller waits for the delay or for space.
    void Push(Item item, bool front);

    /// Takes out the waiting items that `matches` picks. `matches` runs under the queue's lock.
    std::vector<Item> removeIf(const std::function<bool(const T&)>& matches);

    Load load();

private:
    corepooledqueue(const char* name, Ref<corethreadgroup> group, size_t maxThreads, size_t delayThreshold,
                    unsigned long delayMs);

    void run() override;

    /// None of the three may throw. `remaining` is the number of items that still wait.
    virtual void QueueHandler(Item item, size_t remaining) = 0;
    virtual void QueueReject(Item item) = 0;
    virtual void QueueStateChange(State state) = 0;

    bool isStopping() const { return state_ == State::Draining || state_ == State::Stopped; }
    bool startReservedThread();
    bool awaitWork();
    void signalSpace();

    const Ref<corethreadgroup> threadGroup_;
    const size_t maxThreads_;
    const size_t delayThreshold_;
    const unsigned long delayMs_;
    corecritsec lock_;
    Condition work_;
    Condition space_;
    std::deque<Item> items_;
    State state_ = State::Created;
    size_t threads_ = 0;
    size_t busy_ = 0;
    bool producersWait_ = false;  ///< for the next of `spaceSignals_`
    uint32_t spaceSignals_ = 0;
};

}  // namespace CORE
