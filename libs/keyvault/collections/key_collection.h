/// A named pool of RSA key pairs of one length, which a thread of its own keeps filled.
///
/// Ownership: counted; it holds the set that it belongs to, and its generator holds it until `stop`. Threading: any
/// thread. The vault lock guards the pool, and nobody holds it while generating or waiting for a key.
#pragma once

#include <relaymesh/coreref.h>
#include <relaymesh/property_bag.h>
#include <relaymesh/ref.h>

#include <optional>
#include <vector>

#include "libs/common/runtime/condition.h"
#include "libs/keyvault/common/key_name.h"
#include "libs/keyvault/common/requests.h"

namespace CORE {

class KeyCollections;
class KeyVault;

class KeyCollection final : public coreref {
public:
    KeyCollection(Ref<KeyCollections> owner, wstr name);
    ~KeyCollection() override;

    /// Starts a new collection, within the limits that the registry sets for all. On failure nothing runs or stays.
    bool init(const CollectionSettings& requested, PropertyBag& response);
    /// Starts one that an earlier run has left, with its keys.
    bool reopen();

    /// Ends the generator and every wait for a key, without waiting for them.
    void stop();
    /// Takes the pooled keys of a stopped collection out of the vault.
    void removeKeys();

    /// Moves a key into the main vault, where it lives in memory only. Call it inside the gate. It waits for a key for
    /// `opTimeoutMs`, or 10 s if that is 0 or more than that, and then fails without an error text.
    bool popKey(const wstr& keyName, uint32_t opTimeoutMs, PropertyBag& response);

    /// Adds a sub-bag with the stored settings and the names of the pooled keys.
    void list(PropertyBag& response) const;

    [[nodiscard]] const wstr& name() const { return name_; }
    [[nodiscard]] uint32_t keyLength() const { return settings_.keylength; }
    [[nodiscard]] size_t keyCount() const;

private:
    bool start(const CollectionSettings& requested, bool isNew, PropertyBag& response);
    void applyLimits(const CollectionSettings& requested);
    bool readSettings(PropertyBag& tag) const;
    [[nodiscard]] bool persistSettings() const;
    void loadKey();
    void dropBadKey(const KeyName& name);

    bool startThread();
    void keyThread();
    [[nodiscard]] DWORD pauseBeforeNextKey() const;
    std::optional<KeyName> waitForWork(std::optional<DWORD> errorTimeout);
    bool generate(KeyName& name);

    bool waitForKey(DWORD timeoutMs);
    bool moveLastKey(KeyVault& main, const wstr& keyName, PropertyBag& response);
    void wakeGenerator();

    const Ref<KeyCollections> owner_;
    const wstr name_;
    CollectionSettings settings_;  ///< with the limits that apply; fixed once it runs
    DWORD interval_ = 0;           ///< between two keys, once the pool has its minimum

    bool running_ = false;
    std::vector<wstr> pool_;
    uint32_t nextNumber_ = 1;
    bool workWanted_ = false;  ///< cuts the generator's pause short
    Condition workEvent_;
    Condition keyReadyEvent_;
};

/// The items that stand for the settings, in the registry and in a response.
void putCollectionSettings(const CollectionSettings& settings, PropertyBag& bag);

}  // namespace CORE
