// A request's answer wakes its waiter by an event from a pool, which the waiter gives back once it has its result. Here
// the answer's signal is held up until after the waiter's time limit.
#include <gmock/gmock.h>

#include <thread>

#include "messaging/handler/wait_event_pool.h"
#include "tests/messaging/sender.h"
#include "wine/stand_in.h"

namespace {

/// Holds the setting of one event until it is released.
struct HeldSignal {
    std::atomic<HANDLE> event;
    support::Signal waitedOn;
    support::Signal reached;
    support::Signal released;
} g_held;

BOOL WINAPI setEvent(HANDLE event) {
    if (HANDLE held = event; held && g_held.event.compare_exchange_strong(held, nullptr)) {
        g_held.reached.set();
        (void)g_held.released.wait();
    }
    return RMX_REAL(L"kernel32.dll", SetEvent)(event);
}

DWORD WINAPI waitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD timeoutMs) {
    if (count > 0 && handles[0] == g_held.event.load()) g_held.waitedOn.set();
    return RMX_REAL(L"kernel32.dll", WaitForMultipleObjects)(count, handles, all, timeoutMs);
}

}  // namespace

RMX_REPLACE(SetEvent, setEvent);
RMX_REPLACE(WaitForMultipleObjects, waitForMultipleObjects);

namespace CORE {
namespace {

using namespace support;

class LateSignal : public FrameworkTest {};

TEST_F(LateSignal, AWaiterThatGaveUpAsItsAnswerCameLeavesNoSignalForTheNextRequest) {
    constexpr DWORD kTimeLimitMs = 200;
    // An answer that came before the waiter waits would set no event.
    addWorker(L"Quick", [](Call& call) { return g_held.waitedOn.wait() && echo(call); });
    Signal gate;
    addWorker(L"Gated", [&](Call& call) { return gate.wait() && echo(call); });

    // The pool hands out the event that was given back last.
    const HANDLE event = AcquireWaitEvent();
    ReleaseWaitEvent(event);
    g_held.event = event;

    Sender sender;
    Signal firstReturned;
    const std::jthread releaser{[&] {
        EXPECT_TRUE(g_held.reached.wait());
        EXPECT_FALSE(firstReturned.wait(5 * kTimeLimitMs)) << "the waiter gave its event back before it was set";
        g_held.released.set();
    }};
    PropertyBag response;
    EXPECT_EQ(sender.SendMsg(L"Quick", L"H", {}, response, nullptr, nullptr, nullptr, kTimeLimitMs), respType::Ok);
    firstReturned.set();

    // Had that signal come after the event went back to the pool, this request would end before its answer.
    Signal secondReturned;
    const std::jthread opener{[&] {
        EXPECT_FALSE(secondReturned.wait(5 * kTimeLimitMs));
        gate.set();
    }};
    EXPECT_EQ(sender.SendMsg(L"Gated", L"H", {}, response, nullptr, nullptr, nullptr, kDeadlineMs), respType::Ok);
    secondReturned.set();
}

}  // namespace
}  // namespace CORE
