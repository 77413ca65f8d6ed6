// How the sharing starts and stops.
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/sharing/key_vault_share.h"

namespace CORE {

bool KeyVaultShare::initShare() {
    const wstr path = productKeyPath(kStoreRootKey) + L'\\' + kShareTreeKey;
    DWORD disposition = 0;
    coresync machine{store_.storeLock()};
    const LSTATUS error =
        RegCreateKeyExW(HKEY_LOCAL_MACHINE, path, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS | KEY_WOW64_64KEY,
                        store_.securityAttributes(), m_hKeyRoot.put(), &disposition);
    machine.unlock();
    if (error == ERROR_ACCESS_DENIED) {
        SysMessage(kInfo, L"KeyVaultShare ACCESS DENIED");
        return true;
    }
    if (error != ERROR_SUCCESS) {
        SysMessage(kError, L"KeyVaultShare FAILED TO OPEN, error=%s", wstr::formatError(error));
        return false;
    }
    if (disposition == REG_CREATED_NEW_KEY) SysMessage(kDebug, L"KeyVault created regkey for %s", kShareTreeKey);

    readOwnShares();
    if (store_.hasLegacyStore()) readLegacyShares();

    // The watch comes before the first pass, so that no change falls between the two.
    init(wstr{L"HKLM\\"} + path, {}, /*watch=*/true, /*policy=*/false);
    changed({}, {});
    return true;
}

ShareValues KeyVaultShare::readValues(HKEY tree, ShareForm form) const {
    const coresync machine{store_.storeLock()};
    return readShareValues(tree, form);
}

void KeyVaultShare::readOwnShares() {
    ownShares = readValues(m_hKeyRoot.get(), ShareForm::Cng);
    std::erase_if(ownShares, [this](const auto& share) { return !share.second.publisher.equalsi(moduleName()); });
    if (ownShares.empty()) return;
    SysMessage(kInfo, L"KeyVault is sharing %u keys", static_cast<unsigned>(ownShares.size()));
    // A process that died right after a rekey has left values that point to the old tree.
    publishCurrentTree();
}

void KeyVaultShare::readLegacyShares() {
    const UniqueKey tree =
        openRegistryKey(HKEY_LOCAL_MACHINE, productKeyPath(kLegacyRootKey) + L'\\' + kShareTreeKey, KEY_READ);
    if (!tree) return;

    const coresync machine{store_.storeLock()};
    capiUnshared.read(moduleName());
    for (const auto& [name, value] : readShareValues(tree.get(), ShareForm::Legacy)) {
        if (value.publisher.equalsi(moduleName())) {
            if (!capiUnshared.contains(name)) ownSharesCAPI.try_emplace(name, value);
        } else if (value.admits(moduleName())) {
            StoredNameList withdrawn{kWithdrawnValue};
            withdrawn.read(value.publisher);
            if (!withdrawn.contains(name)) offeredKeysCAPI.try_emplace(name, value);
        }
    }
    if (const auto count = static_cast<unsigned>(offeredKeysCAPI.size())) {
        SysMessage(kInfo, L"KeyVaultShare %s, got %u CAPI shared keys", moduleName(), count);
    }
    if (const auto count = static_cast<unsigned>(ownSharesCAPI.size())) {
        SysMessage(kInfo, L"KeyVault %s CAPI is sharing %u keys", moduleName(), count);
    }
}

void KeyVaultShare::stopShare() {
    cleanup();
    offeredKeys.clear();
    offeredKeysCAPI.clear();
}

}  // namespace CORE
