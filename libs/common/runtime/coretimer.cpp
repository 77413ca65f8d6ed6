#include <relaymesh/coretimer.h>

#include <relaymesh/coreexception.h>
#include <relaymesh/corelogger.h>
#include <relaymesh/corethread.h>

#include "libs/common/runtime/condition.h"
#include "libs/common/runtime/fault_guard.h"
#include "libs/common/runtime/module_lifetime.h"
#include "libs/common/runtime/restart.h"
#include "libs/common/runtime/thread_runtime.h"

#include <algorithm>

namespace CORE {

/// Serves the timers that were created while it was the current service. It retires for good with its last timer or
/// at shutdown; the next timer makes a new one, so no start ever meets a thread that is winding down.
/// Everything here is guarded by `g_timersync`.
class coretimerservice final : public corerunnable {
public:
    coretimerservice() : corerunnable("TimerService") {}

    /// Lists `timer` with the current service and returns a reference on that; null during shutdown.
    static Ref<coretimerservice> enlist(coretimer& timer) {
        if (threadsShuttingDown()) return {};
        if (!exitCallbackPending_) exitCallbackPending_ = corerunnable_addExitCallback(onShutdown);

        auto service = current_ ? Ref<coretimerservice>::share(current_) : makeRef<coretimerservice>();
        timer.place_ = service->timers_.insert(service->timers_.end(), &timer);
        current_ = service.get();
        return service;
    }

    static void resume() { resumed_ = true; }

    /// After `resume`, hands a timer that a shutdown left without service to the current one.
    static void adoptIfOrphaned(coretimer& timer) {
        coretimerservice* const former = timer.service_;
        if (!resumed_ || (former && (!former->retired() || former->isServing(timer)))) return;
        timer.service_ = enlist(timer).detach();
        if (former) former->Release();
    }

    void delist(coretimer& timer) {
        if (retired()) return;
        timers_.erase(timer.place_);
        if (timers_.empty()) retire();
    }

    /// Makes sure that the thread looks at the timers within `ms`. Returns the error of a failed thread start.
    DWORD wakeWithin(uint32_t ms) {
        if (retired()) return ERROR_SUCCESS;
        if (!started_) {
            started_ = start();
            return started_ ? ERROR_SUCCESS : GetLastError();
        }
        if (GetTickCount64() + ms < asleepUntil_) wake_.notifyOne();
        return ERROR_SUCCESS;
    }

    [[nodiscard]] bool isServing(const coretimer& timer) const { return serving_ == &timer; }
    [[nodiscard]] bool onServiceThread() const { return threadId() == GetCurrentThreadId(); }

    /// Returns once the service no longer uses `timer`, except on the service's own thread.
    void awaitCallback(const coretimer& timer) {
        if (!isServing(timer) || onServiceThread()) return;
        const uint64_t call = callsFinished_;
        callFinished_.wait(g_timersync, INFINITE, [&] { return callsFinished_ != call; });
    }

    void run() override {
        SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
        coresync lock{g_timersync};
        while (!tearingDown() && !retired()) {
            uint32_t idleMs = INFINITE;
            if (coretimer* due = findDue(idleMs)) {
                serve(*due, lock);
            } else {
                sleep(idleMs);
            }
        }
    }

private:
    static void onShutdown() {
        const coresynctimer lock;
        exitCallbackPending_ = false;
        resumed_ = false;
        if (current_) current_->retire();
    }

    /// Fails for a timer whose last reference has gone, and whose destructor is therefore about to delist it.
    static bool tryAddRef(coretimer& timer) {
        long count = timer.refCount_;
        while (count > 0 && !timer.refCount_.compare_exchange_weak(count, count + 1)) {
        }
        return count > 0;
    }

    [[nodiscard]] bool retired() const { return current_ != this; }

    void retire() {
        current_ = nullptr;
        timers_.clear();
        wake_.notifyOne();
    }

    /// The first timer that is due. When there is none, `idleMs` is lowered to the time until one will be.
    coretimer* findDue(uint32_t& idleMs) const {
        const uint32_t now = GetTickCount();
        for (coretimer* timer : timers_) {
            if (!timer->active_) continue;
            const uint32_t elapsed = now - timer->startTick_;  // right across the counter's wrap
            if (elapsed >= timer->interval_) return timer;
            idleMs = std::min(idleMs, timer->interval_ - elapsed);
        }
        return nullptr;
    }

    void sleep(uint32_t ms) {
        asleepUntil_ = ms == INFINITE ? UINT64_MAX : GetTickCount64() + ms;
        wake_.wait(g_timersync, ms);
        asleepUntil_ = 0;
    }

    void serve(coretimer& timer, coresync& lock) {
        if (!tryAddRef(timer)) {
            timer.active_ = false;
            return;
        }
        serving_ = &timer;
        timer.resultOverruled_ = false;
        lock.unlock();

        timer.callbackHandler();
        // This may run the destructor. A waiter may be about to destroy the timer too, so it is woken afterwards.
        timer.coreref::Release();

        lock.lock();
        serving_ = nullptr;
        ++callsFinished_;
        callFinished_.notifyAll();
    }

    static inline constinit coretimerservice* current_ = nullptr;  ///< Kept alive by its timers.
    static inline constinit bool exitCallbackPending_ = false;
    static inline constinit bool resumed_ = false;

    std::list<coretimer*> timers_;  ///< In the order of their creation.
    bool started_ = false;
    uint64_t asleepUntil_ = 0;
    Condition wake_;
    const coretimer* serving_ = nullptr;
    uint64_t callsFinished_ = 0;
    Condition callFinished_;
};

void resumeTimers() {
    const coresynctimer lock;
    coretimerservice::resume();
}

coretimer::coretimer() {
    coresync lock{g_timersync};
    service_ = coretimerservice::enlist(*this).detach();
    lock.unlock();
    if (!service_) corelogger::trace(L"Add of timer skipped at shutdown");
}

coretimer::~coretimer() {
    if (mustNotWait()) {
        // The timer thread may have been killed with the list half changed, or holding its reference.
        refCount_ = 1;
        return;
    }
    const auto service = Ref<coretimerservice>::adopt(service_);
    if (!service) return;

    const coresynctimer lock;
    active_ = false;
    resultOverruled_ = true;
    service->delist(*this);
    service->awaitCallback(*this);
}

bool coretimer::TimerCallback() {
    return false;
}

void coretimer::callbackHandler() {
    bool again = false;
    if (!runGuarded([&] { again = TimerCallback(); })) corelogger::error(L"coretimer: EXCEPTION in timer callback");

    const coresynctimer lock;
    if (resultOverruled_) return;
    active_ = again;
    startTick_ = GetTickCount();
}

void coretimer::setActive(bool active) {
    active_ = active;
    if (service_ && service_->isServing(*this) && !service_->onServiceThread()) resultOverruled_ = true;
}

void coretimer::StartTimer(unsigned long ms) {
    const coresynctimer lock;
    coretimerservice::adoptIfOrphaned(*this);
    setActive(true);
    interval_ = ms;
    startTick_ = GetTickCount();
    if (!service_ || tearingDown()) return;
    if (const DWORD error = service_->wakeWithin(ms)) throw coreException(error, nullptr);
}

void coretimer::ResetTimer() {
    const coresynctimer lock;
    startTick_ = GetTickCount();
}

void coretimer::StopTimer() {
    const coresynctimer lock;
    setActive(false);
}

void coretimer::StopTimerWithWait() {
    if (mustNotWait()) return;
    const coresynctimer lock;
    do {
        // The callback may start its timer again while it is being waited for.
        active_ = false;
        resultOverruled_ = true;
        if (const auto service = Ref<coretimerservice>::share(service_)) service->awaitCallback(*this);
    } while (active_ && !tearingDown());
}

}  // namespace CORE
