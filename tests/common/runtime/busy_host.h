// A user of the library that is as busy as can be when its process exits.
#pragma once

#include <relaymesh/corethread.h>
#include <relaymesh/coretimer.h>
#include <relaymesh/product.h>
#include <relaymesh/sysconfig.h>

/// Once `begin` has returned, a thread, the timer thread and the watcher's thread are each stuck in this object.
class BusyHost : CORE::coretimer, CORE::sysconfig {
public:
    void begin() {
        CORE::startThread(
            "stuck",
            [this] {
                const CORE::coresync lock{lock_};
                stick();
            },
            &group_);
        StartTimer(0);

        const CORE::wstr key = CORE::productRegPath() + L"\\Busy";
        init(key, CORE::corestrmap<wchar_t>{L"Level="}, true, false);
        CORE::sysconfig_watch::no_watch(false);
        CORE::wstr{}.newGuid().writeRegistry(key + L"\\Level", REG_SZ);
        while (stuck_ < 3) Sleep(1);
    }

    /// What an orderly owner does, and what would wait for ever for the threads that the exit has killed.
    ~BusyHost() override {
        StopTimerWithWait();
        cleanup();
        group_.wait();
        const CORE::coresync lock{lock_};
    }

private:
    void stick() {
        ++stuck_;
        Sleep(INFINITE);
    }

    bool TimerCallback() override {
        stick();
        return false;
    }

    void changed(const CORE::wstr&, const CORE::wstr&) override { stick(); }

    CORE::corecritsec lock_;
    CORE::corethreadgroup group_;
    std::atomic<int> stuck_ = 0;
};
