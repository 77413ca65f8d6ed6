// How a store comes up: its providers, its root key, and the tree that goes with that key.
#include <algorithm>

#include "libs/common/runtime/corefips.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/legacy/legacy_conversion.h"
#include "libs/keyvault/store/key_cache.h"
#include "libs/keyvault/store/key_store.h"
#include "logging/log_lifecycle.h"

namespace CORE {
namespace {

constexpr char kStoreMutexName[] = "HvhIurqbHgrje_&%$!";

/// Whether `test` holds for one of the generations of a tree.
template <class Test>
bool anyGeneration(HKEY tree, Test test) {
    for (const auto& [name, entry] : readKeyTable(tree)) {
        for (const auto& [generation, loaded] : entry.generations) {
            if (test(KeyName{.name = name, .gen = generation})) return true;
        }
    }
    return false;
}

bool hasRecords(HKEY tree) {
    return anyGeneration(tree, [](const KeyName&) { return true; });
}

}  // namespace

KeyVaultImplementation::KeyVaultImplementation(coresyncObject& owner, const wchar_t* moduleSuffix)
    : owner_{Ref<coresyncObject>::share(&owner)}, mutex_{kStoreMutexName}, module_{moduleBaseName() + moduleSuffix} {
    if (initCryptoProviders()) SysMessage(kInfo, L"KeyVault: Initiating in FIPS mode");
}

KeyVaultImplementation::~KeyVaultImplementation() = default;

bool KeyVaultImplementation::init(bool withLegacy) {
    if (withLegacy) legacy_ = std::make_unique<LegacyConversion>(*this);
    if (legacy_ && !legacy_->start()) return false;
    if (!openModuleKey() || !openProviders() || !loadRootKey() || !startTree()) return false;
    if (!m_hRootCrypt && !createRootKey()) return false;
    return !legacy_ || legacy_->enterKeys();
}

bool KeyVaultImplementation::openModuleKey() {
    if (!security_.build()) return false;

    DWORD disposition = 0;
    const UniqueKey root = getRegistryKey(HKEY_LOCAL_MACHINE, productKeyPath(kStoreRootKey), nullptr, &disposition);
    if (!root) return logFailure(L"Cannot open registry base");
    if (disposition == REG_CREATED_NEW_KEY) SysMessage(kDebug, L"KeyVault created root regkey");

    moduleKey_ = getRegistryKey(root.get(), module_, securityAttributes(), &disposition);
    if (!moduleKey_) return logFailure(L"Cannot open registry container");
    if (disposition == REG_CREATED_NEW_KEY) SysMessage(kDebug, L"KeyVault created regkey for %s", module_);
    return true;
}

bool KeyVaultImplementation::openProviders() {
    const auto open = [](UniqueCngAlgorithm& handle, const wchar_t* name) {
        return ntOk(BCryptOpenAlgorithmProvider(handle.put(), name, MS_PRIMITIVE_PROVIDER, 0),
                    "BCryptOpenAlgorithmProvider");
    };
    m_kvHash = hashByIndex(HashIndex::Sha256);
    return m_kvHash && open(m_hAlgAsym, BCRYPT_RSA_ALGORITHM) && open(m_hAlgSym, BCRYPT_AES_ALGORITHM);
}

/// True also when there is none yet.
bool KeyVaultImplementation::loadRootKey() {
    SecretBytes blob;
    if (!readKeyCache(rootKeyName(module_), &blob)) return true;
    m_hRootCrypt = importKeyPair(rsa(), BCRYPT_RSAFULLPRIVATE_BLOB, blob);
    return static_cast<bool>(m_hRootCrypt);
}

bool KeyVaultImplementation::startTree() {
    // A tree that is there but out of reach must not be replaced by an empty one, which would outlive it.
    for (const int number : {1, 2}) {
        UniqueKey tree;
        const LSTATUS error =
            RegOpenKeyExW(moduleKey(), KeyTree{.number = number}.name(), 0, KEY_ALL_ACCESS, tree.put());
        if (error != ERROR_FILE_NOT_FOUND && !errorOk(error, "RegOpenKeyExW")) return false;
    }
    KeyTrees trees = openKeyTrees(moduleKey());
    if (!trees.current.key) {
        trees.current.key = getRegistryKey(moduleKey(), trees.current.name(), securityAttributes());
        if (!trees.current.key) return false;
        SysMessage(kTrace, L"KeyVault created regkey for %s1", module_);
    }
    // A new root key would disown the records for good, when the old one may only be out of reach for now.
    if (const size_t names = m_hRootCrypt ? 0 : subkeysOf(trees.current.key.get()).size()) {
        SysMessage(kError, L"KeyVault FAILED TO GET ROOTCRYPT, key count=%u", static_cast<unsigned>(names));
        return false;
    }
    if (trees.leftOver.key && !preferVerifiedTree(trees)) return false;

    settleKeyTrees(moduleKey(), trees);
    tree_ = std::move(trees.current);
    keys_ = readKeyTable(tree_.key.get());
    return true;
}

/// After an interrupted rekey the marks can lag behind the root key, which alone says which tree is the true one.
bool KeyVaultImplementation::preferVerifiedTree(KeyTrees& trees) {
    const auto verifies = [this](const KeyTree& tree) {
        return m_hRootCrypt && anyGeneration(tree.key.get(), [&](const KeyName& name) {
                   Bytes record;
                   return readKeyData(tree.key.get(), name, record) && verifyRecord(record, m_hRootCrypt.get());
               });
    };
    if (verifies(trees.current)) return true;
    if (verifies(trees.leftOver)) {
        std::swap(trees.current, trees.leftOver);
        return true;
    }
    if (!hasRecords(trees.current.key.get()) && !hasRecords(trees.leftOver.key.get())) return true;
    SysMessage(kError, L"KeyVault root key verifies neither registry tree of %s", module_);
    return false;
}

bool KeyVaultImplementation::createRootKey() {
    m_hRootCrypt = generateKeyPair(rsa(), kRootKeyBits);
    return m_hRootCrypt && storeRootKey(m_hRootCrypt.get(), L"FAILED TO STORE ROOTCRYPT");
}

bool KeyVaultImplementation::storeRootKey(BCRYPT_KEY_HANDLE root, const wchar_t* failure) {
    SecretBytes blob;
    return ntOk(KV_ExportKey(root, BCRYPT_RSAFULLPRIVATE_BLOB, blob), "KV_ExportKey") &&
           (storeKeyCache(rootKeyName(module_), blob) || logFailure(failure));
}

}  // namespace CORE
