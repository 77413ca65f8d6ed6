#pragma once

#include <relaymesh/sysconfig.h>

namespace CORE {

/// Puts settings that were read earlier under the registry watcher, and catches up on what has changed since.
/// The log's own settings are watched only once they are in use, because the watcher logs.
inline void watchFromNowOn(sysconfig& settings) {
    sysconfig_watch::add(&settings);
    settings.update();
}

}  // namespace CORE
