/// The keys of one store by name, each with its generations. Whoever owns a table guards it.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/ref.h>

#include <map>

#include "libs/keyvault/common/key_record.h"

namespace CORE {

struct KeyEntry {
    /// Null for a generation that has not been loaded yet.
    std::map<uint32_t, Ref<KeyRecord>> generations;
    /// The key still lives in the legacy store.
    bool capiKey = false;

    /// The highest generation; 0 when there is none.
    [[nodiscard]] uint32_t currGeneration() const { return generations.empty() ? 0 : generations.rbegin()->first; }
};

using KeyTable = std::map<wstr, KeyEntry, wstr::LessNoCase>;

}  // namespace CORE
