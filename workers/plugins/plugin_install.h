/// The plug-ins that the registry lists for this program: one key each, below "Plugins\<executable>".
#pragma once

#include <optional>

#include "workers/plugins/plugin_loader.h"

namespace CORE {

/// Loads them all, by priority and after those that they depend on; part of `Relaymesh::Ready`. False when a critical
/// one has failed, or the framework is shutting down.
bool Plugins_Install();

/// The file and the key of the first listed plug-in of this name, without its other settings.
[[nodiscard]] std::optional<PluginSpec> registeredPlugin(const wstr& name);

}  // namespace CORE
