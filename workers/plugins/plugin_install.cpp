#include "workers/plugins/plugin_install.h"

#include <relaymesh/corestrvec.h>
#include <relaymesh/log.h>
#include <relaymesh/product.h>

#include <algorithm>

#include "libs/common/folder_listing.h"
#include "workers/framework.h"

namespace CORE {
namespace {

using Names = corestrvec<wchar_t>;

wstr programKey() {
    return productRegPath() + L"\\Plugins\\" + GetExeBaseName();
}

wstr pathBelow(const wstr& plugin, const wchar_t* name) {
    return programKey() + L"\\" + plugin + L"\\" + name;
}

wstr setting(const wstr& plugin, const wchar_t* name, const wchar_t* fallback = L"") {
    return wstr::readRegistry(pathBelow(plugin, name), fallback);
}

Names byPriority() {
    std::vector<std::pair<unsigned long, wstr>> ranked;
    for (const wstr& name : wstr::enumRegistryKeys(programKey()))
        ranked.emplace_back(setting(name, L"Priority", L"1000").toUInt(), name);
    std::sort(ranked.begin(), ranked.end());

    Names names;
    for (const auto& [priority, name] : ranked) names.push_back(name);
    return names;
}

bool appendOnce(Names& names, const wstr& name) {
    if (std::ranges::any_of(names, [&](const wstr& listed) { return listed.equalsi(name); })) return false;
    names.push_back(name);
    return true;
}

/// Moves what each plug-in depends on in front of it. False when it all was there already.
bool hoistDependencies(Names& order) {
    bool moved = false;
    for (const wstr& plugin : std::exchange(order, {})) {
        for (const wstr& dependency : setting(plugin, L"DependsOn").split(L';')) moved |= appendOnce(order, dependency);
        appendOnce(order, plugin);
    }
    return moved;
}

Names loadOrder() {
    Names order = byPriority();
    for (size_t passes = 1; hoistDependencies(order); ++passes) {
        if (passes <= order.size()) continue;
        SysMessage(kError, L"Possible circular dependency in plugin order");
        break;
    }
    return order;
}

wstr listed(const Names& names) {
    wstr text;
    for (const wstr& name : names) text << (text.empty() ? L"" : L", ") << name;
    return text;
}

PluginSpec configuredSpec(const wstr& name) {
    PluginSpec spec{.file = setting(name, L"filename"),
                    .configuredName = name,
                    .critical = setting(name, L"CriticalService").toBool(),
                    .noUnload = setting(name, L"NoUnload").toBool()};
    const wstr parametersKey = pathBelow(name, L"params");
    spec.parameters.loadFromRegistry(parametersKey);
    if (spec.parameters.size() > 0) {
        spec.parameters.set(L"_ServiceName", name);
        spec.parameters.set(L"_RegistryLocation", parametersKey);
        spec.parameters.setBool(L"_CriticalService", spec.critical);
    }
    return spec;
}

/// False when the process cannot go on without it.
bool installConfigured(const wstr& name) {
    if (!setting(name, L"enabled", L"true").toBool()) return true;
    const PluginSpec spec = configuredSpec(name);
    if (spec.file.empty() || LoadPlugin(spec) || !spec.critical) return true;
    SysMessage(kError, L"Critical service '%s' failed to load", name);
    return false;
}

void installFolder(const wstr& folder) {
    for (const wstr& file : filesMatching(folder, L"*.dll")) LoadPlugin({.file = folder + L"\\" + file});
}

}  // namespace

bool Plugins_Install() {
    const wstr programPath = wstr::getModuleName();
    wstr host = GetExeBaseName();
    SysMessage(kTrace, L"Plugins_Install:%s %s", programPath, host);

    Names order = loadOrder();
    if (const wstr isolated = isolatedPluginName(); !isolated.empty()) {
        if (const wstr file = setting(isolated, L"filename"); !file.empty()) {
            order = {isolated};
            host = wstr::dropSuffix(file);
        }
    }
    SysMessage(kTrace, L"Plugin order for %s calculated: %s", host, listed(order));
    if (!std::ranges::all_of(order, installConfigured)) return false;

    if (wstr::readRegistry(programKey() + L"\\LoadFromRelativePath", L"false").toBool())
        installFolder(wstr::dropLastPath(programPath) + L"\\" + host + L"_plugins");
    return !g_messaging->isShuttingDown();
}

std::optional<PluginSpec> registeredPlugin(const wstr& name) {
    for (const wstr& key : wstr::enumRegistryKeys(programKey())) {
        const wstr file = setting(key, L"filename");
        if (!file.empty() && pluginNameOf(file).equalsi(name)) return PluginSpec{.file = file, .configuredName = key};
    }
    return std::nullopt;
}

}  // namespace CORE
