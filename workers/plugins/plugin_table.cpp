#include "workers/plugins/plugin_table.h"

#include <relaymesh/log.h>

#include "workers/framework.h"

namespace CORE {

constinit ProcessWide<PluginTable> g_plugins;

PluginInfo::PluginInfo(UniqueModule library, wstr pluginName, wstr configuredName, bool isCritical, bool staysLoaded)
    : module{library.get()},
      modulePath{wstr::getModuleName(module)},
      name{std::move(pluginName)},
      serviceName{std::move(configuredName)},
      critical{isCritical},
      noUnload{staysLoaded},
      library_{std::move(library)} {}

PluginInfo::~PluginInfo() {
    if (library_) SysMessage(kTrace, L"Free Plugin %s, hMod = 0x%p", modulePath, module);
}

wstr pluginNameOf(const wstr& file) {
    return wstr::dropSuffix(wstr::lastPath(file));
}

std::vector<Ref<PluginInfo>> loadedPlugins() {
    const coresync lock{framework().pluginLock};
    std::vector<Ref<PluginInfo>> plugins;
    for (const auto& [module, plugin] : g_plugins->loaded) plugins.push_back(plugin);
    return plugins;
}

Ref<PluginInfo> findPlugin(const wstr& name) {
    for (const Ref<PluginInfo>& plugin : loadedPlugins()) {
        if (plugin->name.equalsi(name)) return plugin;
    }
    return nullptr;
}

void Relaymesh::EnumPlugins(void* context, bool (*callback)(void* context, wstr modulePath, HINSTANCE module)) {
    for (const Ref<PluginInfo>& plugin : loadedPlugins()) {
        if (!callback(context, plugin->modulePath, plugin->module)) return;
    }
}

}  // namespace CORE
