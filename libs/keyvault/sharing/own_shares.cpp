// The publisher's side of the sharing.
#include <algorithm>

#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/sharing/key_vault_share.h"

namespace CORE {
namespace {

/// Lets the readers hear of the new tree before the old one is deleted.
constexpr DWORD kReshareWaitMs = 100;

/// An import can add a generation below the newest.
uint32_t newestStored(const KeyEntry& entry) {
    for (auto generation = entry.generations.rbegin(); generation != entry.generations.rend(); ++generation) {
        if (!generation->second || generation->second->stored) return generation->first;
    }
    return 0;
}

}  // namespace

bool KeyVaultShare::isAvailable() const {
    if (!m_hKeyRoot) SysMessage(kWarn, L"KeyVault SHARE ACCESS NOT AVAILABLE, init failed");
    return static_cast<bool>(m_hKeyRoot);
}

bool KeyVaultShare::isShared(const wstr& name) {
    const coresync lock{settingsLock()};
    return ownShares.contains(name);
}

bool KeyVaultShare::isSharedCAPI(const wstr& name) {
    const coresync lock{settingsLock()};
    return ownSharesCAPI.contains(name);
}

bool KeyVaultShare::share(KeyName& name, wstr ShareToExeNames, PropertyBag& response) {
    if (name.isShared()) return refuse(response, L"Cannot share a shared key");
    if (!isAvailable()) return false;

    // The key must neither go nor get a new generation before it counts as shared.
    const coresync vault{store_.owner()};
    const Ref<KeyRecord> key = store_.findKey(name, &response);
    if (!key) return false;
    if (!key->persist()) return refuse(response, L"The key is not persisted");
    if (name.gen > kMaxSharedGeneration) return refuse(response, L"The generation is too high to be shared");

    const coresync lock{settingsLock()};
    if (ownShares.contains(name.name)) return refuse(response, L"The key is already shared");
    if (ShareToExeNames.trim().split(L',').empty()) return refuse(response, L"ShareToExeNames must not be empty");

    const coresync machine{store_.storeLock()};
    if (RegQueryValueExW(m_hKeyRoot.get(), name.name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS) {
        return refuse(response, L"The keyname is already shared by another exe");
    }
    if (!publish(name.name, {moduleName(), store_.treeNumber(), name.gen, ShareToExeNames})) return false;
    SysMessage(kInfo, L"KeyVault key shared, now sharing %u keys", static_cast<unsigned>(ownShares.size()));
    return true;
}

bool KeyVaultShare::publish(const wstr& name, const ShareValue& value) {
    const coresync machine{store_.storeLock()};
    if (!writeShareValue(m_hKeyRoot.get(), name, value)) return false;
    ownShares.insert_or_assign(name, value);
    return true;
}

void KeyVaultShare::shareNewGeneration(const KeyName& name) {
    const coresync lock{settingsLock()};
    const auto shared = ownShares.find(name.name);
    if (shared == ownShares.end()) {
        logFailure(L"Share internal call when not shared");
        return;
    }
    ShareValue value = shared->second;
    value.generation = std::min(newestStored(store_.keyTable().at(name.name)), kMaxSharedGeneration);
    if (publish(name.name, value)) {
        SysMessage(kInfo, L"KeyVault key shared, now sharing %u keys", static_cast<unsigned>(ownShares.size()));
    }
}

bool KeyVaultShare::unshare(KeyName& name, PropertyBag& response) {
    if (!isAvailable()) return false;
    const coresync vault{store_.owner()};
    if (!store_.findKey(name, &response)) return false;
    return isShared(name.name) ? withdraw(name.name) : refuse(response, L"The key is not shared");
}

/// The share value goes first, and only then is the withdrawal of a legacy offer written down. A withdrawal whose
/// value could not be deleted is written by the next one that succeeds.
bool KeyVaultShare::withdraw(const wstr& name) {
    const coresync lock{settingsLock()};
    if (ownSharesCAPI.erase(name) != 0) capiUnshared.remember(name);

    const coresync machine{store_.storeLock()};
    if (const auto shared = ownShares.find(name); shared != ownShares.end()) {
        const LSTATUS error = RegDeleteValueW(m_hKeyRoot.get(), shared->first);
        if (error != ERROR_FILE_NOT_FOUND && !errorOk(error, "RegDeleteValueW")) return false;
        ownShares.erase(shared);
    }
    capiUnshared.save();
    SysMessage(kInfo, L"KeyVault key unshared, now sharing %u keys", static_cast<unsigned>(ownShares.size()));
    return true;
}

void KeyVaultShare::ReshareOnRekeyDone() {
    const coresync lock{settingsLock()};
    if (!ownShares.empty() && publishCurrentTree()) Sleep(kReshareWaitMs);
}

bool KeyVaultShare::publishCurrentTree() {
    const coresync machine{store_.storeLock()};
    return std::ranges::all_of(ownShares, [this](const auto& share) {
        ShareValue value = share.second;
        return std::exchange(value.tree, store_.treeNumber()) == store_.treeNumber() || publish(share.first, value);
    });
}

void KeyVaultShare::ShareCapiImported(const wstr& name) {
    const coresync lock{settingsLock()};
    const auto legacy = ownSharesCAPI.find(name);
    if (legacy == ownSharesCAPI.end()) return;
    KeyName current{.name = name};
    if (PropertyBag unused; !share(current, legacy->second.programs, unused)) {
        logFailure(L"ShareCapiImported SHARE FAILED");
    }
}

}  // namespace CORE
