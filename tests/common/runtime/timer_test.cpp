#include <relaymesh/corethread.h>
#include <relaymesh/coretimer.h>

#include <functional>
#include <thread>

#include "tests/common/runtime/runtime_test.h"
#include "wine/stand_in.h"

using namespace CORE;
using support::eventually;
using support::kDeadlineMs;
using support::Signal;
using testing::ElementsAre;

namespace {

constexpr DWORD kHour = 3'600'000;

std::atomic<DWORD> g_clockShift = 0;
std::atomic<int> g_clockReadings = 0;

DWORD WINAPI shiftedTickCount() {
    ++g_clockReadings;
    return static_cast<DWORD>(GetTickCount64()) + g_clockShift;
}

struct Timer : coretimer {
    explicit Timer(std::function<bool()> body = [] { return false; }) : body(std::move(body)) {}
    ~Timer() override { StopTimerWithWait(); }

    bool TimerCallback() override {
        ++calls;
        return body();
    }

    std::function<bool()> body;
    std::atomic<int> calls = 0;
};

struct Timers : RuntimeTest {
    /// Retires the service, so that no timer of another layer keeps its thread alive.
    static void SetUpTestSuite() { corerunnable_shutdownAll(kDeadlineMs); }

    /// Returns once every existing timer that is due has fired: the youngest timer comes last.
    static void drain() {
        Signal fired;
        Timer last{[&] {
            fired.set();
            return false;
        }};
        last.StartTimer(0);
        ASSERT_TRUE(fired.wait());
    }

    static void advance(DWORD ms) {
        g_clockShift += ms;
        drain();
    }

    static bool noThreadIsLeft() {
        return eventually([] { return corerunnable_allThreadsGroup::instance()->count() == 0; });
    }
};

/// A timer whose first call lasts until it is released.
struct HeldTimer : Timer {
    explicit HeldTimer(bool result)
        : Timer{[this, result] {
              entered.set();
              EXPECT_TRUE(release.wait());
              left = true;
              return result && calls == 1;
          }} {
        StartTimer(0);
        EXPECT_TRUE(entered.wait());
    }
    ~HeldTimer() override { StopTimerWithWait(); }

    Signal entered;
    Signal release;
    std::atomic<bool> left = false;
};

TEST_F(Timers, FireByDeadlineAndTiesByAgeAcrossTheWrapOfTheClock) {
    g_clockShift += 0 - kHour - GetTickCount();
    Journal<char> order;
    const auto note = [&](char name) {
        return [&order, name] {
            EXPECT_STREQ(corerunnable_threadName(), "TimerService");
            order.add(name);
            return false;
        };
    };
    Timer a{note('a')}, b{note('b')}, c{note('c')};
    a.StartTimer(4 * kHour);
    c.StartTimer(2 * kHour);
    b.StartTimer(2 * kHour);

    advance(kHour + kHour / 2);
    EXPECT_THAT(order.entries(), ElementsAre());
    advance(kHour);
    EXPECT_THAT(order.entries(), ElementsAre('b', 'c'));
    advance(10 * kHour);
    EXPECT_THAT(order.entries(), ElementsAre('b', 'c', 'a'));
}

TEST_F(Timers, PeriodRunsFromTheEndOfTheCallbackOrTheReset) {
    Timer slow{[] {
        g_clockShift += 5 * kHour;
        return true;
    }};
    slow.StartTimer(2 * kHour);
    advance(2 * kHour);
    advance(kHour);
    EXPECT_EQ(slow.calls, 1);

    slow.ResetTimer();
    advance(kHour);
    EXPECT_EQ(slow.calls, 1);
    advance(kHour);
    EXPECT_EQ(slow.calls, 2);
}

TEST_F(Timers, ShortIntervalCutsALongSleepShort) {
    Timer distant;
    distant.StartTimer(kHour);
    drain();
    Timer soon{[&] { return soon.calls < 3; }};
    soon.StartTimer(10);
    EXPECT_TRUE(eventually([&] { return soon.calls == 3; }));
}

TEST_F(Timers, IdleServiceDoesNotWakeUp) {
    Timer distant;
    distant.StartTimer(kHour);
    drain();
    const int before = g_clockReadings;
    Sleep(500);
    EXPECT_LE(g_clockReadings - before, 1) << "it reads the clock whenever it looks at its timers";
}

TEST_F(Timers, EveryWaiterWaitsForTheCallbackAndNothingFiresAfterwards) {
    HeldTimer timer{true};
    std::vector<std::jthread> waiters(3);
    for (auto& waiter : waiters) {
        waiter = std::jthread{[&] {
            timer.StopTimerWithWait();
            EXPECT_TRUE(timer.left);
        }};
    }
    timer.StopTimer();
    Sleep(100);  // for the waiters to return too early, if they are going to
    timer.release.set();
    waiters.clear();
    drain();
    EXPECT_EQ(timer.calls, 1);
}

TEST_F(Timers, AnotherThreadsStartOrStopOverrulesTheResultButTheCallbacksOwnDoesNot) {
    HeldTimer restarted{false};
    restarted.StartTimer(0);
    restarted.release.set();
    HeldTimer stopped{true};
    stopped.StopTimer();
    stopped.release.set();

    Timer own{[&] {
        own.StartTimer(0);
        return false;
    }};
    Timer stopsItself{[&] {
        stopsItself.StopTimerWithWait();
        return true;
    }};
    own.StartTimer(0);
    stopsItself.StartTimer(0);
    drain();
    EXPECT_EQ(restarted.calls, 2);
    EXPECT_EQ(stopped.calls, 1);
    EXPECT_EQ(own.calls, 1);
    EXPECT_EQ(stopsItself.calls, 1);
}

TEST_F(Timers, FailingCallbackStopsOnlyItsOwnTimer) {
    Timer throws{[]() -> bool { throw coreException(L"boom"); }};
    Timer faults{[] {
        accessBadAddress();
        return true;
    }};
    throws.StartTimer(0);
    faults.StartTimer(0);
    drain();
    EXPECT_EQ(throws.calls + faults.calls, 2);
    EXPECT_EQ(logged("E coretimer: EXCEPTION"), 2u);
}

TEST_F(Timers, TimerWithoutReferencesIsNotCalled) {
    struct Dying : coretimer {
        ~Dying() override {
            StartTimer(0);
            drain();
        }
        bool TimerCallback() override {
            ADD_FAILURE() << "called during destruction";
            return false;
        }
    };
    EXPECT_EQ((new Dying)->Release(), 0);
}

TEST_F(Timers, ServiceRecoversFromAFailedStartAndEndsWithItsLastTimer) {
    ASSERT_TRUE(noThreadIsLeft());
    {
        Timer timer;
        {
            const NoNewThreads noThreads;
            EXPECT_THAT([&] { timer.StartTimer(0); },
                        testing::Throws<coreException>(testing::Property(&coreException::code, ERROR_TOO_MANY_TCBS)));
        }
        drain();
        EXPECT_EQ(timer.calls, 1);
    }
    // Each of these starts a service while the thread of the one before is winding down.
    for (int i = 0; i < 50; ++i) drain();
    EXPECT_TRUE(noThreadIsLeft());
}

TEST_F(Timers, ShutdownSilencesLivingTimersAndThoseCreatedMeanwhile) {
    static std::unique_ptr<Timer> duringShutdown;
    Timer before;
    before.StartTimer(kHour);
    corerunnable_addExitCallback([] { duringShutdown = std::make_unique<Timer>(); });
    EXPECT_EQ(corerunnable_shutdownAll(kDeadlineMs), 0u);
    EXPECT_EQ(logged("T Add of timer skipped at shutdown"), 1u);

    Timer after;
    for (Timer* timer : {&before, duringShutdown.get(), &after}) timer->StartTimer(0);
    drain();
    EXPECT_EQ(before.calls + duringShutdown->calls, 0);
    duringShutdown.reset();
    after.StartTimer(0);
    drain();
    EXPECT_EQ(after.calls, 2);
}

TEST_F(Timers, ManyThreadsCreateStopAndDestroyThem) {
    static std::atomic<int> alive = 0;
    struct Counted : coretimer {
        Counted() { ++alive; }
        ~Counted() override { --alive; }
        bool TimerCallback() override { return true; }
    };
    const auto churn = [] {
        for (DWORD i = 0; i < 300; ++i) {
            const auto counted = makeRef<Counted>();
            counted->StartTimer(i % 2);

            std::atomic<bool> stopped = false;
            Timer local{[&] {
                EXPECT_FALSE(stopped);
                return true;
            }};
            local.StartTimer(0);
            if (i % 3 == 0) counted->StopTimer();
            Sleep(i % 16 == 0 ? 1 : 0);
            local.StopTimerWithWait();
            stopped = true;
        }
    };
    {
        std::vector<std::jthread> threads(6);
        for (auto& thread : threads) thread = std::jthread{churn};
    }
    EXPECT_TRUE(noThreadIsLeft());
    EXPECT_EQ(alive, 0);
}

}  // namespace

RMX_REPLACE(GetTickCount, shiftedTickCount);
