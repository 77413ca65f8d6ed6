/// The process's key collections, with the vault of their own in which the pooled keys are stored.
///
///     <product key>\KeyVaultCNG\<module>_KeyColl\collection\<collection name>     "Tag": the settings, as XML
///
/// Ownership: counted; it and its collections hold each other until `shutdown`. Threading: any thread. The collections
/// lock guards the set and comes before the vault lock, which this vault shares with the main one.
#pragma once

#include <vector>

#include "libs/common/process_wide.h"
#include "libs/keyvault/collections/key_collection.h"
#include "libs/keyvault/vault/key_vault.h"

namespace CORE {

/// Generation 1 of it enciphers every pooled key.
inline constexpr wchar_t kCollectionsMasterKey[] = L"___Master___";

class KeyCollections final : public KeyVault, public coreref {
public:
    /// With every stored collection running. If the master key is lost, the set starts afresh. Null on failure.
    [[nodiscard]] static Ref<KeyCollections> open(corecritsec& vaultLock);

    explicit KeyCollections(corecritsec& vaultLock);
    ~KeyCollections() override;

    /// By its exact name.
    [[nodiscard]] Ref<KeyCollection> find(const wstr& name) const;
    [[nodiscard]] std::vector<Ref<KeyCollection>> all() const;

    /// With `openExisting`, one that is there stays as it is or, if its keys have another length, is replaced.
    bool addCollection(const CollectionSettings& settings, bool openExisting, PropertyBag& response);
    bool removeCollection(const wstr& name, PropertyBag& response);
    void shutdown();

    [[nodiscard]] corecritsec& vaultLock() const { return vaultLock_; }
    [[nodiscard]] HKEY collectionRoot() const { return collectionRoot_.get(); }

private:
    enum class Opening { Done, Failed, MasterLost };

    Opening openStore();
    void reopenCollections();
    void clearData();
    [[nodiscard]] bool isFreeName(const wstr& name) const;

    corecritsec& vaultLock_;
    UniqueKey collectionRoot_;
    std::vector<Ref<KeyCollection>> collections_;
};

struct KeyCollectionsState {
    corecritsec lock;
    Ref<KeyCollections> KeyCollectionsInstance;  ///< from the first request until the shutdown
};

extern constinit ProcessWide<KeyCollectionsState> g_keyCollections;

}  // namespace CORE
