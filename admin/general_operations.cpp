// The small operations of the "System" queue, which mostly hand on to another part of the library.
#include <relaymesh/event_log.h>
#include <relaymesh/log.h>

#include "admin/system_operations.h"
#include "admin/translation/translator_tables.h"
#include "transports/shared_memory/reader_pool.h"
#include "transports/tcp/socket_server.h"
#include "workers/framework.h"
#include "workers/worker_registry.h"

namespace CORE::operation {

bool ping(const SystemCall& /*call*/) {
    return true;
}

bool echo(const SystemCall& call) {
    call.response.attach(call.request);
    MsgBinary attachment;
    call.item.GetBinaryRequestData(attachment, /*take=*/false);
    if (!attachment.empty()) call.item.SetBinaryResponseData(attachment, /*take=*/true);
    return true;
}

bool test(const SystemCall& call) {
    const std::span<const uint8_t> data =
        call.request.isBinary(L"data") ? call.request.getBinary(L"data") : std::span<const uint8_t>{};
    if (!data.empty()) {
        SysMessage(kTrace, L"Test got property bag =\n%s\nTest got binary data, size=%u, data=\n%s",
                   call.request.flatten(), static_cast<unsigned>(data.size()), wstr::hexDump(data.data(), data.size()));
    }
    if (!list(call)) return false;

    PropertyBag fragment{call.response};
    fragment.addBag(L"test fragment with subbag", call.response, /*copy=*/true);
    call.item.SendResponseFragment(fragment);
    return true;
}

bool pause(const SystemCall& /*call*/) {
    PauseImpl();
    return true;
}

bool resume(const SystemCall& /*call*/) {
    ContinueImpl();
    return true;
}

bool shutdown(const SystemCall& call) {
    Relaymesh::ShutdownCallback callback = framework().shutdownCallback;
    if (!callback || !callback(call.sender())) return false;
    framework().shutdownCallback.compare_exchange_strong(callback, nullptr);
    return true;
}

bool getSocketPort(const SystemCall& call) {
    call.response.setInt(L"listenPort", SocketServer::GetSocketPort());
    return true;
}

bool sharedMemReaderStat(const SystemCall& call) {
    return sharedReaderStatistics(call.request, call.response);
}

bool setLangId(const SystemCall& call) {
    const int language = call.request.getInt(L"LangId", 0);
    if (language == 0) return call.fail(L"Missing LangId property");
    return Relaymesh::SetResourceInstance(static_cast<unsigned short>(language)) != nullptr;
}

bool resetTranslator(const SystemCall& /*call*/) {
    g_translator->ResetTranslator();
    return true;
}

bool writeWindowsEvent(const SystemCall& call) {
    WriteWindowEvent(LOWORD(call.number(L"wType", 0)), LOWORD(call.number(L"wCategory", 0)),
                     call.number(L"wEventID", 0), call.text(L"text"));
    return true;
}

}  // namespace CORE::operation
