/// The key cache: secrets of the machine in LSA private data, where the root keys live. Any thread may use it.
#pragma once

#include <relaymesh/corestring.h>

#include "libs/common/secret_bytes.h"

namespace CORE {

/// The name of the private-data object behind an entry.
[[nodiscard]] wstr keyCacheName(const wstr& name);

/// The entry that holds the root key of a module's store, as an "RSAFULLPRIVATEBLOB".
[[nodiscard]] wstr rootKeyName(const wstr& module);

/// Without `out`, only whether the entry exists. Failures are logged, a missing entry only with `traceMiss`.
bool readKeyCache(const wstr& name, SecretBytes* out, bool traceMiss = true);

/// No data deletes the entry. Failures are logged.
bool storeKeyCache(const wstr& name, ByteView data);

}  // namespace CORE
