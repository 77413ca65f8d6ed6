// The plug-in that tests/support/plugins.h describes.
#include <relaymesh/relaymesh.h>
#include <relaymesh/rmx.h>

#include <stdexcept>

#include "libs/common/unique.h"

#define ENTRY extern "C" __declspec(dllexport)

using namespace CORE;

namespace {

HINSTANCE g_module;
PropertyBag g_parameters;

wstr ownName() {
    return wstr::dropSuffix(wstr::lastPath(wstr::getModuleName(g_module)));
}

void note(const wchar_t* event) {
    const UniqueFile file{CreateFileW(wstr{L"%PLUGIN_EVENTS%"}.expandEnv(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0, nullptr)};
    const mstr entry = (wstr{event} + L" " + ownName() + L";")._mstr();
    DWORD written = 0;
    WriteFile(file.get(), entry.c_str(), static_cast<DWORD>(entry.length()), &written, nullptr);
}

class Item final : public WorkItem {
    bool MessageHandler(wstr& hint, PropertyBag& /*request*/, PropertyBag& response) override {
        if (hint == L"Keep") return KeepWorkItem();
        response = g_parameters;
        response.addInt64(L"pid", GetCurrentProcessId());
        return true;
    }

    void AbortHandler() override {
        note(L"aborted");
        StopKeepWorkItem(false);
    }
};

}  // namespace

#ifdef TAKES_PARAMETERS
ENTRY void PluginParams(PropertyBag* parameters) {
    g_parameters = *parameters;
}
#endif

ENTRY bool PluginInit() {
    const wstr name = ownName();
    if (name.find(L"shy") != wstr::npos && Relaymesh::QueryName() != L"qvnd") TerminateProcess(GetCurrentProcess(), 1);
    note(L"init");
    if (g_parameters.contains(L"refuse")) return false;
    Relaymesh::System()->AddWorker([]() -> WorkItem* { return new Item; }, name, L"", kWorkerSerial | kWorkerAnnounced);
    if (g_parameters.contains(L"everyKind")) {
        Relaymesh::System()->AddWorker([]() -> WorkItem* { return new Item; }, L"Stored", L"", kWorkerPersistent);
        rmx_addWorker(RMX_WORKER_SERIAL, L"Flat", L"", nullptr, nullptr, nullptr);
    }
    if (name == L"throwing") throw std::runtime_error{"not today"};
    return name != L"failing";
}

ENTRY void PluginExit() {
    note(L"exit");
}

ENTRY void ChannelCallback(ChannelType /*type*/, ChannelEvent event, MessageChannel* /*channel*/) {
    if (event == ChannelEvent::Connected && g_parameters.contains(L"watch")) note(L"connected");
}

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void* processExits) {
    g_module = module;
    if (reason == DLL_PROCESS_DETACH && !processExits) note(L"freed");
    return TRUE;
}
