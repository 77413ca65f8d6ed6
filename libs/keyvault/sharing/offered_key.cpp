#include "libs/keyvault/sharing/offered_key.h"

#include <algorithm>

#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/store/key_cache.h"

namespace CORE {

OfferedKey::OfferedKey(const ShareValue& value)
    : publisher_{value.publisher}, treeNumber_{value.tree}, currGeneration_{value.generation} {}

bool OfferedKey::follow(const ShareValue& value) {
    if (!value.publisher.equalsi(publisher_) || value.tree != treeNumber_) return false;
    currGeneration_ = std::max(currGeneration_, value.generation);
    return true;
}

Ref<KeyRecord> OfferedKey::load(KeyVaultImplementation& store, KeyName& name) {
    if (name.gen > currGeneration_) return nullptr;
    if (name.gen == 0) name.gen = currGeneration_;
    Ref<KeyRecord>& key = generations_[name.gen];
    if (!key) key = treeNumber_ != 0 ? loadCng(store, name) : loadSharedCAPI(store, name);
    return key;
}

/// Two rekeys bring the publisher back to the same tree number, so what was opened earlier may be stale unannounced.
Ref<KeyRecord> OfferedKey::loadCng(KeyVaultImplementation& store, const KeyName& name) {
    if (source_) {
        if (Ref<KeyRecord> key = loadFromSource(store, name)) return key;
    }
    return openSource(store) ? loadFromSource(store, name) : nullptr;
}

bool OfferedKey::openSource(KeyVaultImplementation& store) {
    source_.reset();
    const wstr path = productKeyPath(kStoreRootKey) << L'\\' << publisher_ << L'\\' << treeNumber_;
    SecretBytes rootBlob;

    coresync machine{store.storeLock()};
    UniqueKey tree = openRegistryKey(HKEY_LOCAL_MACHINE, path, KEY_READ);
    if (!winOk(static_cast<bool>(tree), "RegOpenKeyExW")) return false;
    if (!readKeyCache(rootKeyName(publisher_), &rootBlob)) return logFailure(L"KeyVault get root key from lsa failed");
    machine.unlock();

    UniqueCngKey root = importKeyPair(store.rsa(), BCRYPT_RSAFULLPRIVATE_BLOB, rootBlob);
    if (root) source_ = Source{.tree = std::move(tree), .root = std::move(root)};
    return source_.has_value();
}

Ref<KeyRecord> OfferedKey::loadFromSource(KeyVaultImplementation& store, const KeyName& name) {
    Bytes record;
    {
        const coresync machine{store.storeLock()};
        if (!readKeyData(source_->tree.get(), name, record)) return nullptr;
    }
    return store.loadBlob(name, record, source_->root.get(), [&](const KeyName& parentName, PropertyBag* errors) {
        Ref<KeyRecord>& parent = source_->parentKeys[parentName.format()];
        if (!parent) parent = loadFromSource(store, parentName);
        if (!parent) refuse(errors, kSharedKeyMissing);
        return parent;
    });
}

Ref<KeyRecord> OfferedKey::loadSharedCAPI(KeyVaultImplementation& store, const KeyName& name) {
    if (!store.hasLegacyStore()) {
        logFailure(L"loadSharedCAPI: no CAPI support");
        return nullptr;
    }
    if (!legacySource_) {
        const coresync machine{store.storeLock()};
        legacySource_ = openPublisherTree(publisher_);
    }
    return legacySource_ ? store.legacy()->importSharedCAPI(name, *legacySource_) : nullptr;
}

uint32_t OfferedKey::listRecord(const wstr& name, wstr& out) const {
    for (uint32_t generation = 1; generation <= currGeneration_; ++generation) {
        if (!out.empty()) out << L", ";
        out << KeyName{KeyNameSpace::Shared, name, generation}.format();
    }
    return currGeneration_;
}

}  // namespace CORE
