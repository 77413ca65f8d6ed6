/// Callback timers. One thread, "TimerService", serves all timers of the process, one callback at a time.
///
/// Layer: common
/// Ownership and threading: every operation is safe on any thread, also inside a callback. The service holds a
/// reference on a timer while its callback runs, so a counted timer may be released at any moment, and may then be
/// destroyed on the timer thread. A timer that is a member or a local must be stopped with `StopTimerWithWait`
/// before the destructor of the class that overrides the callback has done anything else.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/coreref.h>

#include <cstdint>
#include <list>

namespace CORE {

class coretimerservice;

class RMX_API coretimer : public coreref {
public:
    /// A timer that is created during `corerunnable_shutdownAll`, or lives through it, fires no more
    /// until the framework, and then the timer, has been started again.
    coretimer();
    coretimer(const coretimer&) = delete;
    coretimer& operator=(const coretimer&) = delete;
    /// Waits for a running callback.
    ~coretimer() override;

    /// Runs on the timer thread, with no lock held, when the interval has passed. True asks for another call one
    /// interval after this one has ended; an exception or machine fault is logged and counts as false. The result
    /// is ignored when another thread started or stopped the timer meanwhile.
    virtual bool TimerCallback();

    /// Arms the timer, or starts it afresh. Throws `coreException` when the timer thread cannot be started.
    void StartTimer(unsigned long ms);
    /// Starts the current interval again.
    void ResetTimer();
    /// Disarms the timer; a running callback still completes.
    void StopTimer();
    /// Disarms the timer and waits for a running callback, unless called on the timer thread.
    /// Hold no lock that the callback takes.
    void StopTimerWithWait();

private:
    friend class coretimerservice;

    void callbackHandler();
    void setActive(bool active);

    // Guarded by g_timersync.
    coretimerservice* service_ = nullptr;  ///< Counted; null for a timer created during shutdown.
    std::list<coretimer*>::iterator place_;
    uint32_t interval_ = 0;
    uint32_t startTick_ = 0;
    bool active_ = false;
    bool resultOverruled_ = false;
};

}  // namespace CORE
