/// The plug-ins that this process has loaded. Any thread may call these; each takes the plug-in lock itself.
#pragma once

#include <relaymesh/coreref.h>
#include <relaymesh/corestring.h>
#include <relaymesh/ref.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "libs/common/process_wide.h"
#include "libs/common/unique.h"

namespace CORE {

/// One loaded library. It is freed with the last reference, so whoever calls into it holds one.
class PluginInfo final : public coreref {
public:
    PluginInfo(UniqueModule library, wstr pluginName, wstr configuredName, bool isCritical, bool staysLoaded);
    ~PluginInfo() override;

    /// Its code may still be in use: the library is never freed.
    void leaveLoaded() { static_cast<void>(library_.release()); }

    const HMODULE module;
    const wstr modulePath;
    const wstr name;  ///< The file's, without directory and extension.
    const wstr serviceName;
    const bool critical;
    const bool noUnload;

private:
    UniqueModule library_;
};

/// Guarded by the plug-in lock.
struct PluginTable {
    std::map<HMODULE, Ref<PluginInfo>> loaded;
    /// The files, without extension, that are being loaded or that run in a process of their own.
    std::set<std::wstring> loading;
    /// During a shutdown: those that have been told to exit, and whose workers are still to stop.
    std::vector<Ref<PluginInfo>> exited;
};

extern ProcessWide<PluginTable> g_plugins;

/// "print" for "C:\plugins\print.dll".
[[nodiscard]] wstr pluginNameOf(const wstr& file);

/// In the order of their addresses.
[[nodiscard]] std::vector<Ref<PluginInfo>> loadedPlugins();

/// The name is compared ignoring case. Null when there is none.
[[nodiscard]] Ref<PluginInfo> findPlugin(const wstr& name);

}  // namespace CORE
