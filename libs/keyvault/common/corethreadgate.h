/// A gate around a resource that is made on first use, that many threads use at once and a few need to themselves.
///
/// Ownership: counted. A subclass that overrides `closed` stops the gate before its destructor ends.
/// Threading: any thread may call anything. Entering does not nest: a thread that is inside and enters again would
/// wait for a locker that waits for it.
#pragma once

#include <relaymesh/coreref.h>
#include <relaymesh/corestring.h>
#include <relaymesh/coresync.h>
#include <relaymesh/ref.h>

#include "libs/common/runtime/condition.h"

namespace CORE {

class corethreadgate : public coreref {
public:
    explicit corethreadgate(wstr name);
    ~corethreadgate() override;

    /// Waits while the gate is locked; the first entry runs `initiate`. False once it is stopped, and on a time-out.
    [[nodiscard]] bool enter(DWORD timeoutMs);
    void exit();

    /// Keeps new threads out and waits until the others have left, or wait to lock it themselves. False, with the gate
    /// not locked for the caller, once it is stopped and on a time-out.
    [[nodiscard]] bool lock(bool callerEntered, DWORD timeoutMs);
    void unlock();

    /// Closes the gate for good, waits for the threads inside and runs `closed`.
    void stop(bool callerEntered);

    /// What the gate's users pass to `enter`.
    DWORD timeout = INFINITE;

protected:
    /// Makes the resource, while other entrants wait. False stops the gate, and `closed` never runs.
    virtual bool initiate() { return true; }
    /// Destroys the resource; nobody but the stopping thread is inside.
    virtual void closed() {}
    /// The gate has begun to stop; threads may still be inside.
    virtual void stopping() {}

private:
    enum class State { NotOpened, Open, Stopped };

    void openOnce();
    bool waitForUnlock(const Deadline& deadline);
    template <class Predicate>
    bool waitForThreads(const Deadline& deadline, Predicate gone);

    corecritsec critsec_;
    Condition changed_;
    const wstr name_;
    State state_ = State::NotOpened;
    bool locked_ = false;  ///< outlasts the start of a stop, which waits for the locker
    unsigned threads_ = 0;
    unsigned lockers_ = 0;  ///< the threads inside that wait in `lock` or `stop`, and so do not use the resource
};

/// Inside a gate for the length of a scope, if it tests true. A null gate admits nobody.
class GateEntry {
public:
    explicit GateEntry(Ref<corethreadgate> gate) {
        if (gate && gate->enter(gate->timeout)) gate_ = std::move(gate);
    }
    GateEntry(const GateEntry&) = delete;
    GateEntry& operator=(const GateEntry&) = delete;
    ~GateEntry() {
        if (gate_) gate_->exit();
    }

    explicit operator bool() const { return static_cast<bool>(gate_); }

private:
    friend class GateLock;
    Ref<corethreadgate> gate_;
};

/// Alone inside a gate for the length of a scope, if it tests true.
class GateLock {
public:
    explicit GateLock(const GateEntry& entry) {
        if (entry && entry.gate_->lock(/*callerEntered=*/true, INFINITE)) gate_ = entry.gate_.get();
    }
    GateLock(const GateLock&) = delete;
    GateLock& operator=(const GateLock&) = delete;
    ~GateLock() {
        if (gate_) gate_->unlock();
    }

    explicit operator bool() const { return gate_ != nullptr; }

private:
    corethreadgate* gate_ = nullptr;
};

}  // namespace CORE
