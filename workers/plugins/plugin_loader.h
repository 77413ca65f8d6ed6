/// Loading and unloading one plug-in. A plug-in's code may do anything, so call these with no lock held.
#pragma once

#include <relaymesh/property_bag.h>

#include "workers/plugins/plugin_table.h"

namespace CORE {

struct PluginSpec {
    wstr file;               ///< As `LoadLibrary` takes it.
    wstr configuredName;     ///< Of its registry key; empty when it has none.
    PropertyBag parameters;  ///< For "PluginParams", unless empty.
    bool critical = false;   ///< The process cannot do without it.
    bool noUnload = false;
};

/// True when the plug-in is loaded, is being loaded, or runs in a process of its own. One that is loaded already and is
/// given parameters is initialised again, and stays loaded even if that fails. A failure is logged.
bool LoadPlugin(PluginSpec spec);

/// For a plug-in that the caller has taken out of the table: has it exit and removes the workers that it forgot. If it
/// is critical, the host is asked to shut down.
void FreePlugin(PluginInfo& plugin);

/// The two halves of unloading at shutdown: before the workers stop, and once none can run a plug-in's code any more.
void exitPlugins();
void freePlugins();

}  // namespace CORE
