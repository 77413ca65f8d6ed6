/// The sharing of stored keys between the programs of one account on one machine.
///
/// A publisher writes a value into the share tree that names the key and the programs that may use it. Those read the
/// publisher's records and root key themselves; the registry is the only channel. The access lists keep other accounts
/// out, while the list of programs is only honoured by the readers.
///
/// Ownership: the vault's gate owns it, and destroys it before the vault. Threading: `changed` runs on the settings
/// watcher's thread, all else inside the gate. Locks are taken in this order: the vault's owner lock, the settings lock
/// of this object, which guards its fields, and the machine-wide store lock.
#pragma once

#include <relaymesh/sysconfig.h>

#include "libs/keyvault/sharing/offered_key.h"
#include "libs/keyvault/store/stored_name_list.h"

namespace CORE {

class KeyVaultShare final : public sysconfig, public KeySharing {
public:
    explicit KeyVaultShare(KeyVaultImplementation& store) : store_{store} {}
    ~KeyVaultShare() override { stopShare(); }

    /// Called once. An account that may not open the share tree succeeds, and goes without sharing.
    bool initShare();

    bool share(KeyName& name, wstr ShareToExeNames, PropertyBag& response) override;
    bool unshare(KeyName& name, PropertyBag& response) override;
    [[nodiscard]] bool isShared(const wstr& name) override;
    [[nodiscard]] bool isSharedCAPI(const wstr& name) override;
    void shareNewGeneration(const KeyName& name) override;
    bool withdraw(const wstr& name) override;
    void ReshareOnRekeyDone() override;
    void ShareCapiImported(const wstr& name) override;

    [[nodiscard]] Ref<KeyRecord> loadShared(KeyName& name) override;
    uint32_t listShared(const KeyName& filter, wstr& out) override;

    /// Brings the offered keys in line with the share tree.
    void changed(const wstr& name, const wstr& value) override;

private:
    using OfferedKeys = std::map<wstr, OfferedKey, wstr::LessNoCase>;

    [[nodiscard]] const wstr& moduleName() const { return store_.module(); }
    [[nodiscard]] bool isAvailable() const;
    [[nodiscard]] ShareValues readValues(HKEY tree, ShareForm form) const;
    void readOwnShares();
    void readLegacyShares();
    void stopShare();

    bool publish(const wstr& name, const ShareValue& value);
    bool publishCurrentTree();

    static constexpr wchar_t kWithdrawnValue[] = L"capiUnshared";

    KeyVaultImplementation& store_;
    UniqueKey m_hKeyRoot;  ///< the share tree; none when sharing is off

    ShareValues ownShares;
    ShareValues ownSharesCAPI;
    /// The legacy share tree is never written, so what is withdrawn from it is noted here.
    StoredNameList capiUnshared{kWithdrawnValue};

    OfferedKeys offeredKeys;
    OfferedKeys offeredKeysCAPI;
    uint32_t changeCount = 0;
};

}  // namespace CORE
