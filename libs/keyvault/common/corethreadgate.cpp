#include "libs/keyvault/common/corethreadgate.h"

#include <relaymesh/log.h>

#include "libs/common/scope_exit.h"

namespace CORE {

corethreadgate::corethreadgate(wstr name) : name_{std::move(name)} {
    SysMessage(kDebug, L"coregate '%s' created", name_);
}

corethreadgate::~corethreadgate() {
    if (state_ != State::Stopped) stop(/*callerEntered=*/false);
    SysMessage(kDebug, L"coregate '%s' deleted", name_);
}

void corethreadgate::openOnce() {
    if (state_ != State::NotOpened) return;
    if (initiate()) {
        state_ = State::Open;
        SysMessage(kInfo, L"coregate '%s' opened", name_);
    } else {
        state_ = State::Stopped;
        SysMessage(kError, L"coregate '%s' initiate call FAILED", name_);
    }
}

/// True when the gate is open and nobody has it locked.
bool corethreadgate::waitForUnlock(const Deadline& deadline) {
    if (locked_ && state_ == State::Open) {
        SysMessage(kTrace, L"coregate '%s' wait for unlock", name_);
        changed_.wait(critsec_, deadline.remaining(), [this] { return !locked_ || state_ != State::Open; });
        SysMessage(kTrace, L"coregate '%s' wait for unlock done", name_);
    }
    return !locked_ && state_ == State::Open;
}

template <class Predicate>
bool corethreadgate::waitForThreads(const Deadline& deadline, Predicate gone) {
    if (gone()) return true;
    SysMessage(kDebug, L"coregate '%s' wait for threads", name_);
    const bool inTime = changed_.wait(critsec_, deadline.remaining(), gone);
    SysMessage(kDebug, L"coregate '%s' wait for threads done", name_);
    return inTime;
}

bool corethreadgate::enter(DWORD timeoutMs) {
    const coresync guard{critsec_};
    openOnce();
    if (!waitForUnlock(Deadline{timeoutMs})) return false;
    ++threads_;
    return true;
}

void corethreadgate::exit() {
    const coresync guard{critsec_};
    if (threads_ == 0) {
        SysMessage(kError, L"coregate '%s' exit NO ENTER OR DOUBLE EXIT", name_);
        return;
    }
    --threads_;
    if (locked_ || state_ != State::Open) changed_.notifyAll();
}

bool corethreadgate::lock(bool callerEntered, DWORD timeoutMs) {
    const Deadline deadline{timeoutMs};
    const coresync guard{critsec_};
    openOnce();
    if (state_ == State::Stopped) return false;

    SysMessage(kDebug, L"coregate '%s' locking", name_);
    // The present locker may be waiting for this very thread.
    lockers_ += callerEntered;
    changed_.notifyAll();
    const ScopeExit noLongerWaiting{[&] { lockers_ -= callerEntered; }};
    if (!waitForUnlock(deadline)) return false;

    locked_ = true;
    SysMessage(kDebug, L"coregate '%s' locked", name_);
    if (waitForThreads(deadline, [this] { return threads_ <= lockers_; })) return true;
    unlock();
    return false;
}

void corethreadgate::unlock() {
    const coresync guard{critsec_};
    if (!locked_ && state_ != State::Stopped) SysMessage(kError, L"coregate '%s' unlock BAD STATE", name_);
    locked_ = false;
    SysMessage(kDebug, L"coregate '%s' un-locked", name_);
    changed_.notifyAll();
}

void corethreadgate::stop(bool callerEntered) {
    coresync guard{critsec_};
    if (state_ == State::Stopped) {
        SysMessage(kDebug, L"coregate '%s' stop already called", name_);
        return;
    }
    if (std::exchange(state_, State::Stopped) == State::NotOpened) return;
    lockers_ += callerEntered;
    changed_.notifyAll();

    guard.unlock();
    SysMessage(kDebug, L"coregate '%s' stopping", name_);
    stopping();

    guard.lock();
    waitForThreads(Deadline{INFINITE}, [&] { return !locked_ && threads_ <= unsigned{callerEntered}; });
    guard.unlock();
    SysMessage(kInfo, L"coregate '%s' stopped", name_);
    closed();
}

}  // namespace CORE
