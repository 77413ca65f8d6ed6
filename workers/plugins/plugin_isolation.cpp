#include "workers/plugins/plugin_isolation.h"

#include <relaymesh/log.h>
#include <relaymesh/product.h>

#include <algorithm>

#include "libs/common/last_error_text.h"
#include "workers/framework.h"
#include "workers/program_names.h"

namespace CORE {
namespace {

constexpr DWORD kChildStartMs = 30'000;

bool wantsIsolation(const wstr& file) {
    return Relaymesh::QueryName().equalsi(kNodeManagerProgram) && isListedForIsolation(pluginNameOf(file)) &&
           GetFileAttributesW(wstr::dropLastPath(wstr::getModuleName()) + L"\\" + file) != INVALID_FILE_ATTRIBUTES;
}

/// `name` is that of a registry key or a file, so it holds no backslash that could undo the quoting.
UniqueHandle startChild(wstr name) {
    name.findAndReplace(L"\"", L"\\\"");
    const wstr program = wstr::getModuleName();
    wstr commandLine = wstr::printf(L"\"%s\" -IsolatePlugin \"%s\"", program.c_str(), name.c_str());
    STARTUPINFOW startup{.cb = sizeof startup};
    PROCESS_INFORMATION child{};
    if (!CreateProcessW(program, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &child))
        return {};
    const UniqueHandle thread{child.hThread};
    return UniqueHandle{child.hProcess};
}

}  // namespace

bool isListedForIsolation(std::wstring_view pluginName) {
    const wstr setting = wstr::readRegistryPolicyOverride(productRegPath() + L"\\qvndPluginsToIsolate", L"");
    return std::ranges::any_of(setting.split(L'\0'), [&](const wstr& name) { return name.view() == pluginName; });
}

bool runIsolated(const PluginSpec& spec) {
    if (!wantsIsolation(spec.file)) return false;
    SysMessage(kInfo, L"ISOLATING PLUGIN %s", spec.file);

    // An earlier child may still hold the event, and with it keep it set.
    const UniqueHandle ready{CreateEventW(nullptr, TRUE, FALSE, L"qvnd_isolate")};
    if (!ready || !ResetEvent(ready.get())) {
        SysMessage(kError, L"ISOLATE PLUGIN %s, FAILED CreateEvent, %s", spec.file, lastErrorText());
        return false;
    }
    const UniqueHandle child = startChild(spec.configuredName.empty() ? pluginNameOf(spec.file) : spec.configuredName);
    if (!child) {
        SysMessage(kError, L"ISOLATE PLUGIN %s, FAILED CreateProcess, %s", spec.file, lastErrorText());
        return false;
    }

    const HANDLE outcomes[] = {ready.get(), child.get(), g_messaging->shutdownEvent()};
    if (WaitForMultipleObjects(std::size(outcomes), outcomes, FALSE, kChildStartMs) == WAIT_OBJECT_0) {
        SysMessage(kInfo, L"ISOLATED PLUGIN wait done for %s", spec.file);
        return true;
    }
    SysMessage(kError, L"ISOLATE PLUGIN %s, FAILED ON TIMEOUT", spec.file);
    // A child that was only slow would run the plug-in a second time.
    if (TerminateProcess(child.get(), 1)) WaitForSingleObject(child.get(), kChildStartMs);
    return false;
}

}  // namespace CORE
