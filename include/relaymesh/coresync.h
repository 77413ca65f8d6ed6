/// Lockable objects (critical section, event, mutex) and the scoped lock that holds them.
///
/// Layer: common
/// Ownership and threading: a lockable object owns its Windows object, may be a member or reference counted, and
/// is usable from any thread. A `coresync` lives on one thread's stack and must not outlive what it locks.
/// Once the teardown flag is set nothing here blocks: every lock and wait succeeds at once.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/coreref.h>
#include <relaymesh/corestatic.h>

#include <memory>

namespace CORE {

class RMX_API coresyncObject : public coreref {
public:
    explicit coresyncObject(const char* name = nullptr);
    coresyncObject(const coresyncObject&) = delete;
    coresyncObject& operator=(const coresyncObject&) = delete;
    ~coresyncObject() override;

    virtual void lock() = 0;
    virtual void unlock() = 0;
    virtual bool trylock() = 0;

    /// The name given at construction, or "<no name>".
    [[nodiscard]] const char* Name() const noexcept;

private:
    std::unique_ptr<char[]> name_;
};

/// A recursive lock within one process. The name is only a label.
class RMX_API corecritsec : public coresyncObject {
public:
    explicit corecritsec(const char* name = nullptr);
    ~corecritsec() override;

    void lock() override {
        if (!tearingDown()) EnterCriticalSection(&section_);
    }
    void unlock() override {
        if (!tearingDown()) LeaveCriticalSection(&section_);
    }
    bool trylock() override { return tearingDown() || TryEnterCriticalSection(&section_); }

private:
    friend class Condition;
    CRITICAL_SECTION section_{};
};

/// A Windows event: locking waits for it, unlocking sets it. Note that by default it starts signalled.
class RMX_API coreevent : public coresyncObject {
public:
    /// Creates the event, or opens the existing one of that name. A name goes into the global namespace when
    /// `global` is set, and gets the access list of `coreSystemLocal` when `sa` is null.
    /// Throws `coreException` with the system error.
    explicit coreevent(const char* name = nullptr, SECURITY_ATTRIBUTES* sa = nullptr, int initialState = TRUE,
                       bool global = true, int manualReset = FALSE);
    ~coreevent() override;

    void lock() override;
    void unlock() override;
    bool trylock() override;

    /// Waits for the event or for `other`. True only when the event ended the wait; it wins when both are set.
    virtual bool lock(HANDLE other, unsigned long ms);
    /// True when the event was signalled within `ms`.
    virtual bool lock(unsigned long ms);
    virtual void Reset();

    [[nodiscard]] HANDLE getEvent() const noexcept { return event_; }
    /// Whether an event of this name was already there.
    [[nodiscard]] bool existed() const noexcept { return existed_; }

private:
    HANDLE event_ = nullptr;
    bool existed_ = false;
};

/// A Windows mutex. When its last owner died, `trylock` and the timed `lock` report false although the calling
/// thread now owns it.
class RMX_API coremutex : public coresyncObject {
public:
    /// Names and security as for `coreevent`. Throws `coreException` with the system error.
    explicit coremutex(const char* name = nullptr, SECURITY_ATTRIBUTES* sa = nullptr, int initialOwner = FALSE,
                       bool global = true);
    ~coremutex() override;

    void lock() override;
    void unlock() override;
    bool trylock() override;

    /// True when the mutex was taken within `ms`.
    virtual bool lock(unsigned long ms);

    [[nodiscard]] HANDLE getMutex() const noexcept { return mutex_; }
    /// Whether a mutex of this name was already there.
    [[nodiscard]] bool existed() const noexcept { return existed_; }

private:
    HANDLE mutex_ = nullptr;
    bool existed_ = false;
};

/// The scoped lock. It counts its holds on one object and gives all of them back when it ends.
class coresync {
public:
    /// With `tryOnly` it does not wait; `lockOwner` tells whether it got the object.
    [[nodiscard]] explicit coresync(coresyncObject& object, bool tryOnly = false) : object_(&object) {
        acquire(tryOnly);
    }
    [[nodiscard]] explicit coresync(coresyncObject* object, bool tryOnly = false) : coresync(*object, tryOnly) {}
    coresync(const coresync&) = delete;
    coresync& operator=(const coresync&) = delete;
    virtual ~coresync() { releaseAll(); }

    void lock() { acquire(false); }
    bool trylock() { return acquire(true); }

    /// Gives one hold back, if there is one.
    void unlock() {
        if (holds_ == 0) return;
        --holds_;
        object_->unlock();
    }

    /// Adds a hold on `object`, first giving back every hold on a different one.
    void lock(coresyncObject& object, bool tryOnly = false) { reinit(object, tryOnly); }
    void lock(coresyncObject* object, bool tryOnly = false) { reinit(*object, tryOnly); }

    [[nodiscard]] bool lockOwner() const noexcept { return holds_ > 0; }

private:
    bool acquire(bool tryOnly) {
        if (!tryOnly) {
            object_->lock();
        } else if (!object_->trylock()) {
            return false;
        }
        ++holds_;
        return true;
    }

    void releaseAll() {
        while (holds_ > 0) unlock();
    }

    void reinit(coresyncObject& object, bool tryOnly) {
        if (&object != object_) releaseAll();
        object_ = &object;
        acquire(tryOnly);
    }

    coresyncObject* object_;
    int holds_ = 0;
};

}  // namespace CORE

/// The type of `g_timersync`. Locking it does nothing before it is constructed and after it is destroyed.
class RMX_API coretimer_critsec final : public CORE::corecritsec {
public:
    coretimer_critsec();
    ~coretimer_critsec() override;

    void lock() override;
    void unlock() override;
};

/// The process-wide runtime lock: timers, exit callbacks and the thread-affinity setting. It is taken before any
/// thread group's lock, never after one.
RMX_API extern coretimer_critsec& g_timersync;

/// The scoped lock on `g_timersync`.
class coresynctimer {
public:
    [[nodiscard]] coresynctimer() { g_timersync.lock(); }
    coresynctimer(const coresynctimer&) = delete;
    coresynctimer& operator=(const coresynctimer&) = delete;
    virtual ~coresynctimer() { g_timersync.unlock(); }
};
