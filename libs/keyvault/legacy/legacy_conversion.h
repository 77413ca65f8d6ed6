/// Takes the keys of earlier versions over into a CNG store: each when it is first used and, where the legacy tree
/// hangs on a key pair that has no spare copy, all the others two minutes after the start.
///
/// Ownership and threading: see `LegacyKeys`. The delayed upgrade has a thread of its own and locks the vault's gate.
#pragma once

#include <relaymesh/corethread.h>

#include <set>

#include "libs/keyvault/legacy/key_vault_capi.h"
#include "libs/keyvault/store/key_store.h"
#include "libs/keyvault/store/stored_name_list.h"

namespace CORE {

class LegacyConversion final : public LegacyKeys {
public:
    explicit LegacyConversion(KeyVaultImplementation& store);
    ~LegacyConversion() override;

    bool start() override { return capi_.start(upgradeDue_); }
    bool enterKeys() override;
    bool importFromCAPI(const KeyName& name, KeyEntry& entry) override;
    [[nodiscard]] Ref<KeyRecord> importSharedCAPI(const KeyName& name, LegacyTree& publisher) override;
    [[nodiscard]] bool isPending(const wstr& name) const override { return capiPending.contains(name); }
    bool markCAPIRemoved(const wstr& name) override;

    bool importEphemeralKey(ByteView recipientKey, ByteView wrapped, SecretBytes& plain) override {
        return capi_.importEphemeralKey(recipientKey, wrapped, plain);
    }

private:
    bool enterKey(const wstr& name, const KeyEntry& legacy);
    [[nodiscard]] bool wasConverted(const KeyName& name) const;
    Ref<KeyRecord> convert(const KeyName& name);
    bool importCAPIBlob(KeyRecord& key, ByteView blob) const;
    bool decipherWithKeyName(KeyName name, ByteView data, SecretBytes& plain);

    bool scheduleUpgrade();
    void KeyVaultDelayedRekey();
    void upgradeCAPI();

    KeyVaultImplementation& store_;
    KeyVaultCAPI capi_;
    std::set<wstr, wstr::LessNoCase> capiPending;
    std::set<wstr, wstr::LessNoCase> converting_;  ///< the names that wait for their enciphering keys
    StoredNameList capiRemoved;

    bool upgradeDue_ = false;
    UniqueHandle rekeyCAPIStopEvent;
    Ref<corerunnable> upgradeThread_;
};

}  // namespace CORE
