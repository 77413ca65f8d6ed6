// Listing, loading and unloading plug-ins while the process runs.
#include <relaymesh/log.h>

#include <algorithm>

#include "admin/system_operations.h"
#include "workers/framework.h"
#include "workers/plugins/plugin_install.h"

namespace CORE {
namespace {

constexpr wchar_t kFileName[] = L"FileName";
constexpr wchar_t kMissingFileName[] = L"Missing FileName property";

/// An isolated plug-in may ask while the node manager is still busy starting it.
constexpr int kForwardingTries = 20;
constexpr DWORD kForwardingPauseMs = 250;

bool forwardToNodeManager(const SystemCall& call, const wchar_t* hint, const wstr& isolated, const wstr& file) {
    SysMessage(kDebug, L"Isolated plugin %s load of plugin %s", isolated, file);
    for (int tries = 0; tries < kForwardingTries && !call.item.isAborted(); ++tries) {
        if (call.relay(L"[]System", hint, call.request)) return true;
        if (WaitForSingleObject(g_messaging->shutdownEvent(), kForwardingPauseMs) != WAIT_TIMEOUT) break;
    }
    SysMessage(kWarn, L"Isolated plugin %s load of plugin %s FAILED", isolated, file);
    return false;
}

bool load(const SystemCall& call, const wstr& name) {
    if (findPlugin(name)) {
        call.response.set(L"Result", L"Plugin already loaded");
        return true;
    }
    // The request only chooses among the registered files; it never names the one that is loaded.
    if (const std::optional<PluginSpec> registered = registeredPlugin(name))
        return LoadPlugin(*registered) || call.fail(L"could not load the file");
    SysMessage(kWarn, L"LoadPlugin of non registered plugin rejected: %s", name);
    return call.fail(L"Not allowed to load plugin");
}

bool unload(const SystemCall& call, const wstr& name) {
    coresync lock{framework().pluginLock};
    const Ref<PluginInfo> plugin = findPlugin(name);
    if (!plugin) return call.fail(L"FileName not loaded");
    if (plugin->noUnload) return call.fail(L"FileName not allowed to unload");
    g_plugins->loaded.erase(plugin->module);
    lock.unlock();
    FreePlugin(*plugin);
    return true;
}

bool changePlugins(const SystemCall& call, const wchar_t* hint, bool (*change)(const SystemCall&, const wstr& name)) {
    const wstr file = call.text(kFileName);
    if (file.empty()) return call.fail(kMissingFileName);
    if (file.find_first_of(L"\\/") != wstr::npos) return call.fail(L"Path specification is NOT allowed");
    if (const wstr isolated = isolatedPluginName(); !isolated.empty())
        return forwardToNodeManager(call, hint, isolated, file);
    return change(call, pluginNameOf(file));
}

}  // namespace

bool operation::plugins(const SystemCall& call) {
    for (const Ref<PluginInfo>& plugin : loadedPlugins()) call.response.set(plugin->name, plugin->modulePath);
    return true;
}

bool operation::isPluginLoaded(const SystemCall& call) {
    const wstr file = call.text(kFileName);
    if (file.empty()) return call.fail(kMissingFileName);
    return std::ranges::any_of(loadedPlugins(), [&](const Ref<PluginInfo>& plugin) {
        return plugin->modulePath.equalsi(file) || plugin->name.equalsi(pluginNameOf(file));
    });
}

bool operation::loadPlugin(const SystemCall& call) {
    return changePlugins(call, L"LoadPlugin", load);
}

bool operation::unloadPlugin(const SystemCall& call) {
    return changePlugins(call, L"UnloadPlugin", unload);
}

bool operation::reloadPlugin(const SystemCall& call) {
    return unloadPlugin(call) && loadPlugin(call);
}

}  // namespace CORE
