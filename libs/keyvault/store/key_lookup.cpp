// Finding generations in the key table, loading them on first use, and entering new ones.
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/store/key_store.h"

namespace CORE {

Ref<KeyRecord> KeyVaultImplementation::findKey(KeyName& name, PropertyBag* errors) {
    const auto refused = [&](const wchar_t* text) {
        refuse(errors, text);
        return Ref<KeyRecord>{};
    };
    const coresync lock{owner()};
    if (name.isShared()) {
        Ref<KeyRecord> key = sharing_ ? sharing_->loadShared(name) : nullptr;
        return key ? key : refused(kSharedKeyMissing);
    }

    const auto found = keys_.find(name.name);
    if (found == keys_.end()) return refused(L"The name does not exist");
    auto& [storedName, entry] = *found;
    if (name.gen == 0) name.gen = entry.currGeneration();
    if (!entry.generations.contains(name.gen)) return refused(L"The generation does not exist");
    return loadKey({.name = storedName, .gen = name.gen}, entry);
}

/// A generation that does not load stays as it is, so the next look-up tries again.
Ref<KeyRecord> KeyVaultImplementation::loadKey(const KeyName& name, KeyEntry& entry) {
    if (const Ref<KeyRecord>& loaded = entry.generations.at(name.gen)) return loaded;
    if (entry.capiKey && !legacy_->importFromCAPI(name, entry)) return nullptr;

    Ref<KeyRecord>& key = entry.generations.at(name.gen);
    Bytes record;
    if (!key && readKeyData(tree_.key.get(), name, record)) {
        key = loadBlob(name, record, m_hRootCrypt.get(), std::bind_front(&KeyVaultImplementation::findKey, this));
    }
    return key;
}

bool KeyVaultImplementation::findKeyForAdd(KeyName& name, PropertyBag* errors) {
    if (name.isShared()) return refuse(errors, L"Shared key cannot be added locally");

    const coresync lock{owner()};
    const auto found = keys_.find(name.name);
    if (found == keys_.end()) {
        if (name.gen == 0) name.gen = 1;
        return true;
    }

    auto& [storedName, entry] = *found;
    const uint32_t current = entry.currGeneration();
    if (name.gen == 0) name.gen = current == UINT32_MAX ? current : current + 1;
    if (entry.generations.contains(name.gen)) return refuse(errors, L"The generation already exist");
    if (entry.capiKey && !legacy_->importFromCAPI({.name = storedName, .gen = current}, entry)) {
        return refuse(errors, L"Could not load key from capi");
    }
    return true;
}

void KeyVaultImplementation::insertKey(const KeyName& name, Ref<KeyRecord> key) {
    {
        const coresync lock{owner()};
        keys_[name.name].generations[name.gen] = key;
        if (key->stored && sharing_ && sharing_->isShared(name.name)) sharing_->shareNewGeneration(name);
    }
    SysMessage(kDebug, L"KeyVault adding key, name=%s#%u, type=%s %s, length=%d, persist=%u", name.name, name.gen,
               key->type(), key->subType(), key->keyLength(), unsigned{key->persist()});
}

}  // namespace CORE
