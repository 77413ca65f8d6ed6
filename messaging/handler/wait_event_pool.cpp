#include "messaging/handler/wait_event_pool.h"

#include "messaging/messaging_state.h"

namespace CORE {
namespace {

void closeWaitEvent(HANDLE event) {
    g_messaging->UnregisterShutdownEvent(event);
    CloseHandle(event);
}

}  // namespace

constinit ProcessWide<WaitEventPool> g_waitEvents;

HANDLE AcquireWaitEvent() {
    if (const coresync lock{g_waitEvents->lock}; g_waitEvents->count != 0) {
        return g_waitEvents->events[--g_waitEvents->count];
    }
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event) g_messaging->RegisterShutdownEvent(event);
    return event;
}

void ReleaseWaitEvent(HANDLE event) {
    ResetEvent(event);
    {
        // Tested after the reset, which may have undone what shutdown did: such an event must not be handed out again.
        const coresync lock{g_waitEvents->lock};
        if (g_waitEvents->count < g_waitEvents->events.size() && !g_messaging->isShuttingDown()) {
            g_waitEvents->events[g_waitEvents->count++] = event;
            return;
        }
    }
    closeWaitEvent(event);
}

void FreeWaitEventPool() {
    const coresync lock{g_waitEvents->lock};
    while (g_waitEvents->count != 0) closeWaitEvent(g_waitEvents->events[--g_waitEvents->count]);
}

}  // namespace CORE
