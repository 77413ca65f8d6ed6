// Replacing the root key. Storing the new one is the commit: before it the old tree is the store, after it the new
// one, and the next start tells the two apart by the key, whatever became of the marks.
#include <shlwapi.h>

#include "libs/common/scope_exit.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/store/key_store.h"

namespace CORE {

bool KeyVaultImplementation::rekey() {
    SysMessage(kDebug, L"KeyVault rekey in progress for %s", module_);
    KeyTree other{.number = tree_.otherNumber()};
    // What an earlier rekey could not delete would bring removed keys back.
    if (const LSTATUS error = SHDeleteKeyW(moduleKey(), other.name());
        error != ERROR_FILE_NOT_FOUND && !errorOk(error, "SHDeleteKeyW")) {
        return logFailure(L"KeyVault cannot open registry for rekey");
    }
    other.key = getRegistryKey(moduleKey(), other.name(), securityAttributes());
    if (!other.key) return logFailure(L"KeyVault cannot open rekey registry");

    // The new tree unless the commit is reached, and then the old one.
    const ScopeExit deleteLoser{[&] {
        other.key.reset();
        errorOk(SHDeleteKeyW(moduleKey(), other.name()), "SHDeleteKeyW");
    }};
    UniqueCngKey newRoot = generateKeyPair(rsa(), kRootKeyBits);
    if (!newRoot || !rewriteAll(other.key.get(), newRoot.get()) || !commitRekey(other.key.get(), newRoot.get())) {
        return false;
    }
    m_hRootCrypt = std::move(newRoot);
    std::swap(tree_, other);
    if (sharing_) sharing_->ReshareOnRekeyDone();
    return true;
}

bool KeyVaultImplementation::rewriteAll(HKEY newTree, BCRYPT_KEY_HANDLE newRoot) {
    if (!markTree(newTree)) return false;
    const coresync lock{owner()};
    // Loading a key can convert the legacy key that enciphers it, which must then be carried over too.
    for (auto& [keyName, entry] : keys_) {
        for (const auto& [generation, loaded] : entry.generations) {
            if (!entry.capiKey && !loaded) static_cast<void>(loadKey({.name = keyName, .gen = generation}, entry));
        }
    }
    for (auto& [keyName, entry] : keys_) {
        if (entry.capiKey) continue;
        for (const auto& [generation, loaded] : entry.generations) {
            if (loaded && !loaded->stored) continue;
            const KeyName name{.name = keyName, .gen = generation};
            const Ref<KeyRecord> key = loadKey(name, entry);
            SecretBytes record;
            if (!key || !sealRecord(*key, newRoot, record) || !writeRecord(newTree, name, record)) {
                SysMessage(kError, L"KeyVault rekey cannot carry %s over", name.format());
                return false;
            }
        }
    }
    // The key cache is another hive: the records must not reach the disk after the key that needs them.
    return errorOk(RegFlushKey(newTree), "RegFlushKey");
}

bool KeyVaultImplementation::commitRekey(HKEY newTree, BCRYPT_KEY_HANDLE newRoot) {
    // Other processes read the root key and the trees; keep the time short in which they disagree.
    const int priority = GetThreadPriority(GetCurrentThread());
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_TIME_CRITICAL);
    const ScopeExit restore{[priority] { SetThreadPriority(GetCurrentThread(), priority); }};

    if (!storeRootKey(newRoot, L"REKEY FAILED TO STORE ROOTCRYPT")) return false;
    unmarkTree(newTree);
    markTree(tree_.key.get());
    return true;
}

}  // namespace CORE
