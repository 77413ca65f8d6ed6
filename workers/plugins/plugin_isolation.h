/// Running a plug-in in a child process of the node manager, so that its failure does not take the machine's hub along.
///
/// The child is the node manager's program with the arguments -IsolatePlugin NAME. It starts the framework as
/// "qvnd_isolate_NAME" and sets the event "qvnd_isolate" once `Ready` has loaded the plug-in.
#pragma once

#include "workers/plugins/plugin_loader.h"

namespace CORE {

/// Whether the setting "qvndPluginsToIsolate" lists exactly this file name, which has no extension.
[[nodiscard]] bool isListedForIsolation(std::wstring_view pluginName);

/// In the node manager, for a listed plug-in that lies beside the program: starts the child and waits for it. False
/// means that no child runs, and the plug-in is the caller's to load.
[[nodiscard]] bool runIsolated(const PluginSpec& spec);

}  // namespace CORE
