/// The "KeyColl_" operations of the key vault's queue. The first of them opens the collections.
///
/// Threading: requests come from inside the vault's gate, and the shutdown after it has stopped.
#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/property_bag.h>

namespace CORE {

/// `operation` is the name without its prefix; `vaultLock` is the main vault's owner lock.
bool KeyCollectionsRequest(const wstr& operation, const PropertyBag& request, PropertyBag& response,
                           corecritsec& vaultLock);

/// Stops every collection. The generators end on their own.
void KeyCollectionsShutdown();

}  // namespace CORE
