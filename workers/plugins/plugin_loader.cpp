#include "workers/plugins/plugin_loader.h"

#include <relaymesh/log.h>

#include "libs/common/last_error_text.h"
#include "libs/common/modules.h"
#include "libs/common/runtime/fault_guard.h"
#include "libs/common/scope_exit.h"
#include "workers/framework.h"
#include "workers/plugins/plugin_isolation.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

using PluginInit = bool (*)();
using PluginExit = void (*)();
using PluginParams = void (*)(PropertyBag* parameters);

enum class Outcome {
    Running,
    TakesNoParameters,
    Refused,
    Threw,  ///< Nobody knows what it has left running.
};

HMODULE moduleAt(const void* address) {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       static_cast<const wchar_t*>(address), &module);
    return module;
}

void removeWorkersOf(const PluginInfo& plugin) {
    for (const Ref<Worker>& worker : allWorkers()) {
        if (!worker->callAddress() || moduleAt(worker->callAddress()) != plugin.module) continue;
        SysMessage(kInfo, L"Plugin '%s' forgot to remove worker '%s'", plugin.name, worker->name());
        uninstallWorker(*worker);
    }
}

void callExit(PluginInfo& plugin) {
    const auto exit = entryOf<PluginExit>(plugin.module, "PluginExit");
    if (!exit || runGuarded(exit)) return;
    SysMessage(kError, L"Exception in Plugin_Uninstall of %s", plugin.modulePath);
    plugin.leaveLoaded();
}

Outcome passParameters(const PluginInfo& plugin, PropertyBag& parameters) {
    const auto accept = entryOf<PluginParams>(plugin.module, "PluginParams");
    if (!accept) {
        SysMessage(kError, L"Parameters specified to plugin but the PluginParams method is not in the plugin %s",
                   plugin.modulePath);
        return Outcome::TakesNoParameters;
    }
    const coresync lock{framework().pluginLock};
    if (runGuarded([&] { accept(&parameters); })) return Outcome::Running;
    SysMessage(kError, L"Exception in Plugin_Install of %s", plugin.modulePath);
    return Outcome::Threw;
}

Outcome initialise(const PluginInfo& plugin, PropertyBag& parameters) {
    if (parameters.size() > 0) {
        if (const Outcome outcome = passParameters(plugin, parameters); outcome != Outcome::Running) return outcome;
    }
    const auto init = entryOf<PluginInit>(plugin.module, "PluginInit");
    bool accepted = true;
    if (init && !runGuarded([&] { accepted = init(); })) {
        SysMessage(kError, L"Exception in PluginInit of %s", plugin.modulePath);
        return Outcome::Threw;
    }
    if (accepted) return Outcome::Running;
    SysMessage(kError, L"The plugin '%s' failed to install, PluginInit returned false", plugin.modulePath);
    return Outcome::Refused;
}

/// False once a shutdown has begun, which may have gone through the table already.
bool enterInTable(const Ref<PluginInfo>& plugin) {
    const coresync lock{framework().pluginLock};
    if (g_messaging->isShuttingDown()) return false;
    g_plugins->loaded.insert_or_assign(plugin->module, plugin);
    return true;
}

bool loadHere(PluginSpec& spec) {
    UniqueModule library = loadLibraryQuietly(spec.file);
    if (!library) {
        SysMessage(kError, L"Failed loading plugin: %s, error %s", spec.file, lastErrorText());
        return false;
    }
    const wstr& serviceName = spec.configuredName.empty() ? spec.file : spec.configuredName;
    const auto plugin =
        makeRef<PluginInfo>(std::move(library), pluginNameOf(spec.file), serviceName, spec.critical, spec.noUnload);

    const Outcome outcome = initialise(*plugin, spec.parameters);
    if (outcome == Outcome::Running && enterInTable(plugin)) return true;

    if (outcome == Outcome::Running || outcome == Outcome::TakesNoParameters) callExit(*plugin);
    if (outcome == Outcome::Threw) plugin->leaveLoaded();
    removeWorkersOf(*plugin);
    return false;
}

}  // namespace

bool LoadPlugin(PluginSpec spec) {
    coresync lock{framework().pluginLock};
    if (g_messaging->isShuttingDown()) return false;
    if (const Ref<PluginInfo> loaded = findPlugin(pluginNameOf(spec.file))) {
        lock.unlock();
        return spec.parameters.size() == 0 || initialise(*loaded, spec.parameters) == Outcome::Running;
    }
    const auto [claim, isFirst] = g_plugins->loading.emplace(wstr::dropSuffix(spec.file).view());
    lock.unlock();
    if (!isFirst) return true;

    SysMessage(kTrace, L"Loading plugin: %s", spec.file);
    if (runIsolated(spec)) return true;
    const ScopeExit endClaim{[&lock, claim] {
        lock.lock();
        g_plugins->loading.erase(claim);
    }};
    return !g_messaging->isShuttingDown() && loadHere(spec);
}

void FreePlugin(PluginInfo& plugin) {
    if (plugin.critical && !g_messaging->isShuttingDown()) {
        SysMessage(kError, L"The service '%s' has failed and is marked as critical, shutting down", plugin.serviceName);
        Relaymesh::System()->PostMsg(kSystemQueue, L"Shutdown");
    }
    callExit(plugin);
    removeWorkersOf(plugin);
}

void exitPlugins() {
    coresync lock{framework().pluginLock};
    const std::vector<Ref<PluginInfo>> plugins = g_plugins->exited = loadedPlugins();
    g_plugins->loaded.clear();
    lock.unlock();

    for (const Ref<PluginInfo>& plugin : plugins) {
        if (plugin->noUnload)
            plugin->leaveLoaded();
        else
            callExit(*plugin);
    }
}

void freePlugins() {
    coresync lock{framework().pluginLock};
    const std::vector<Ref<PluginInfo>> plugins = std::exchange(g_plugins->exited, {});
    lock.unlock();
}

}  // namespace CORE
