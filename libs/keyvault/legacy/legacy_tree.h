/// One module's records in the registry tree of earlier versions, with the container whose key pair signed them:
///
///     <product key>\KeyVault\<module>\<tree 1 or 2>\<key name>     one REG_BINARY value for each generation
///
/// Ownership: a tree owns its handles and the generations loaded from it, and goes before the legacy store that loaded
/// them. Threading: whoever owns a tree guards it.
#pragma once

#include <relaymesh/property_bag.h>

#include <map>
#include <memory>

#include "libs/keyvault/common/key_name.h"
#include "libs/keyvault/legacy/capi_container.h"
#include "libs/keyvault/store/key_tree.h"
#include "libs/keyvault/store/record_format.h"

namespace CORE {

inline constexpr wchar_t kLegacyRootKey[] = L"KeyVault";

/// One loaded generation.
struct LegacyKey {
    PropertyBag props;
    UniqueCapiContext providerHandle;  ///< a pair's own container
    UniqueCapiKey cryptHandle;
    SecretBytes blobData;  ///< what is no key, in the clear
};

struct LegacyTree {
    wstr prefix;  ///< of the module's containers
    KeyTree records;
    CapiContainer signer;
    std::map<wstr, LegacyKey, wstr::LessNoCase> loaded;  ///< by formatted name

    [[nodiscard]] wstr signerName() const { return prefix + records.name(); }

    /// Reads a record into `bytes` and checks its signature. A failure is logged.
    [[nodiscard]] std::optional<RecordParts> readVerified(const KeyName& name, Bytes& bytes) const;
};

/// A module's key below the legacy root, which some versions named after the module and some after its containers.
[[nodiscard]] UniqueKey openLegacyModuleKey(HKEY root, const wstr& module, REGSAM access);

/// The tree of another program, of which nothing is created or repaired. A failure is logged and gives null.
[[nodiscard]] std::unique_ptr<LegacyTree> openPublisherTree(const wstr& publisher);

}  // namespace CORE
