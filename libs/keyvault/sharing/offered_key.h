/// A key that another program offers to this one. Its generations are read from the publisher's own tree, each when it
/// is first asked for.
///
/// Ownership: it owns what it has opened of the publisher's; a generation that was handed out outlives it. Threading:
/// the sharing guards it, and `load` needs the vault's owner lock as well.
#pragma once

#include "libs/keyvault/legacy/legacy_tree.h"
#include "libs/keyvault/sharing/share_value.h"
#include "libs/keyvault/store/key_store.h"

namespace CORE {

class OfferedKey {
public:
    explicit OfferedKey(const ShareValue& value);

    /// Takes a newer generation from a value that still points to the same tree. False for any other value.
    bool follow(const ShareValue& value);

    /// Resolves generation 0 in `name`. Null for a generation that is not offered, and after a logged failure.
    [[nodiscard]] Ref<KeyRecord> load(KeyVaultImplementation& store, KeyName& name);

    /// Appends every generation's name, each after ", " unless `out` is empty, and returns their number.
    uint32_t listRecord(const wstr& name, wstr& out) const;

private:
    /// The publisher's CNG tree as it was when it was opened.
    struct Source {
        UniqueKey tree;
        UniqueCngKey root;
        /// The keys that encipher the offered one, by formatted name.
        std::map<wstr, Ref<KeyRecord>, wstr::LessNoCase> parentKeys;
    };

    Ref<KeyRecord> loadCng(KeyVaultImplementation& store, const KeyName& name);
    bool openSource(KeyVaultImplementation& store);
    Ref<KeyRecord> loadFromSource(KeyVaultImplementation& store, const KeyName& name);
    Ref<KeyRecord> loadSharedCAPI(KeyVaultImplementation& store, const KeyName& name);

    wstr publisher_;
    int treeNumber_;  ///< 0 for a legacy publisher
    uint32_t currGeneration_;
    std::map<uint32_t, Ref<KeyRecord>> generations_;
    std::optional<Source> source_;
    std::unique_ptr<LegacyTree> legacySource_;
};

}  // namespace CORE
