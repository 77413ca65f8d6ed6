#include "workers/start_signals.h"

#include <relaymesh/coreosver.h>
#include <relaymesh/coresecurity.h>
#include <relaymesh/log.h>

#include "messaging/messaging_state.h"

namespace CORE {
namespace {

UniqueHandle openSignal(const wchar_t* name, const wchar_t* failure) {
    UniqueHandle event{CreateEventW(coreSystemLocal{}.attr(), TRUE, FALSE, coreosver::globalName(name))};
    if (!event) SysMessage(kFatal, L"%s", failure);
    return event;
}

}  // namespace

UniqueHandle OpenNodeManagerStartSignal() {
    return openSignal(L"Node Manager Start Signal", L"Failed to create Node Manager signal event");
}

UniqueHandle OpenClientServerStartSignal() {
    return openSignal(L"Client Server Start Signal", L"Failed to create Client Server signal event");
}

void signalServerStartEvent() {
    UniqueHandle event;
    if (g_messaging->hasStartFlag(kStartNodeManager | kStartSocketListener)) {
        event = OpenNodeManagerStartSignal();
    } else if (g_messaging->hasStartFlag(kStartClientServer)) {
        event = OpenClientServerStartSignal();
    }
    if (event) SetEvent(event.get());
}

}  // namespace CORE
