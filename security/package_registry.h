#pragma once

#include <relaymesh/auth_package.h>
#include <relaymesh/coresync.h>

#include <map>
#include <optional>

#include "libs/common/process_wide.h"

namespace CORE {

/// The state behind AuthPackage's static members.
struct PackageRegistry {
    using Factories = std::map<wstr, AuthPackageFactory>;

    /// Recursive, so that several registry operations can be made one.
    corecritsec lock;
    std::optional<Factories> factories;  ///< Absent while the framework is not running.
    bool allowChanges = false;
};

extern ProcessWide<PackageRegistry> g_authPackageRegistry;

}  // namespace CORE
