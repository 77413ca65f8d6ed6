#include "libs/keyvault/legacy/key_vault_capi.h"

#include "libs/common/last_error_text.h"
#include "libs/common/scope_exit.h"
#include "libs/keyvault/common/cng.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/store/registry.h"

namespace CORE {
namespace {

constexpr uint32_t kTreeKeyBits = 3072;

/// What a writer may have left of its loaded key in a record's bag.
constexpr const wchar_t* kLoadedItems[] = {L"cryptHandle", L"providerHandle", L"blobData"};

bool decrypt(HCRYPTKEY key, ByteView blob, SecretBytes& plain) {
    plain = secretCopy(blob);
    DWORD size = sizeOf(plain);
    if (!winOk(CryptDecrypt(key, 0, TRUE, 0, plain.data(), &size), "CryptDecrypt")) return false;
    plain.resize(size);
    return true;
}

bool loadKeyPair(const wstr& containerName, LegacyKey& key) {
    CapiContainer container;
    if (!openContainer(containerName, 0, container)) return false;
    key.providerHandle = std::move(container.context);
    key.cryptHandle = std::move(container.keyPair);
    return key.cryptHandle || errorOk(NTE_NO_KEY, "CryptGetUserKey");
}

bool exportLoaded(const LegacyKey* key, PropertyBag& props, SecretBytes& blob) {
    if (!key) return false;
    props = key->props;
    if (!key->cryptHandle) {
        blob = key->blobData;
        return true;
    }
    return exportCapiKey(key->cryptHandle.get(), key->providerHandle ? PRIVATEKEYBLOB : PLAINTEXTKEYBLOB, blob);
}

}  // namespace

KeyVaultCAPI::KeyVaultCAPI(wstr module, CngDecipher decipherWithKeyName)
    : module_{std::move(module)},
      decipherWithKeyName_{std::move(decipherWithKeyName)},
      own_{.prefix = containerPrefix(module_)} {}

bool KeyVaultCAPI::start(bool& upgradeDue) {
    if (!openOwnTree()) return true;
    keys_ = readKeyTable(own_.records.key.get());
    return openContainer(own_.signerName(), kTreeKeyBits, own_.signer, &upgradeDue) && baseContext();
}

bool KeyVaultCAPI::openOwnTree() {
    const UniqueKey root = openRegistryKey(HKEY_LOCAL_MACHINE, productKeyPath(kLegacyRootKey), KEY_ALL_ACCESS);
    if (!root) {
        SysMessage(kDebug, L"KeyVault: No CAPI reg tree found");
        return false;
    }
    const UniqueKey moduleKey = openLegacyModuleKey(root.get(), module_, KEY_ALL_ACCESS);
    if (!moduleKey) {
        SysMessage(kDebug, L"KeyVault: No CAPI reg tree found for %s", own_.prefix);
        return false;
    }
    KeyTrees trees = openKeyTrees(moduleKey.get());
    if (!trees.current.key) {
        SysMessage(kDebug, L"KeyVault: No CAPI reg tree no found for %s", own_.prefix);
        return false;
    }
    settleKeyTrees(moduleKey.get(), trees);
    own_.records = std::move(trees.current);
    return true;
}

/// Made on demand, because a program without a tree of its own can still be offered legacy keys.
HCRYPTPROV KeyVaultCAPI::baseContext() {
    if (!baseContext_) baseContext_ = recreateContainer(own_.prefix);
    return baseContext_.get();
}

bool KeyVaultCAPI::getEncipherInfo(const KeyName& name, std::optional<KeyName>& encipher) {
    const LegacyKey* key = getKey(own_, name, nullptr);
    if (key) encipher = encipherKeyIn(key->props);
    return key != nullptr;
}

bool KeyVaultCAPI::exportPlain(const KeyName& name, PropertyBag& props, SecretBytes& blob) {
    return exportLoaded(getKey(own_, name, nullptr), props, blob);
}

bool KeyVaultCAPI::loadSharedCAPI(const KeyName& name, LegacyTree& publisher, PropertyBag& props, SecretBytes& blob) {
    return exportLoaded(getKey(publisher, {.name = name.name, .gen = name.gen}, nullptr), props, blob);
}

const LegacyKey* KeyVaultCAPI::getKey(LegacyTree& tree, const KeyName& name, PropertyBag* errors) {
    if (&tree == &own_) {
        const auto listed = keys_.find(name.name);
        if (listed == keys_.end()) return nullptr;
        if (!listed->second.generations.contains(name.gen)) {
            refuse(errors, L"The generation does not exist");
            return nullptr;
        }
    }
    const wstr text = name.format();
    if (const auto found = tree.loaded.find(text); found != tree.loaded.end()) return &found->second;

    LegacyKey key;
    return loadRecord(tree, name, key) ? &tree.loaded.try_emplace(text, std::move(key)).first->second : nullptr;
}

bool KeyVaultCAPI::loadRecord(LegacyTree& tree, const KeyName& name, LegacyKey& key) {
    if (loadDepth_ == kMaxLoadDepth) return logFailure(L"KeyVault encipher keys form a loop");
    ++loadDepth_;
    const ScopeExit done{[this] { --loadDepth_; }};

    Bytes bytes;
    const auto record = tree.readVerified(name, bytes);
    if (!record) return false;
    if (!record->bag.load(key.props)) return logFailure(L"KeyVault property bag data BAD INVALID");
    const wstr storedName = key.props.get(L"name", L"");
    if (!storedName.equalsi(name.name) || generationIn(key.props, L"generation") != name.gen) {
        return logFailure(L"KeyVault registry name#gen MISMATCH");
    }
    for (const wchar_t* item : kLoadedItems) key.props.removeAndWipe(item, /*all=*/true);

    const bool isKey = describesKey(key.props);
    if (isKey && KV_IsAsymmetric(&key.props)) return loadKeyPair(tree.prefix + storedName << L'#' << name.gen, key);

    SecretBytes plain;
    if (!record->keyBlob.empty() && !decipherBlob(tree, encipherKeyIn(key.props), record->keyBlob, plain)) return false;
    if (!isKey) {
        key.blobData = std::move(plain);
        return true;
    }
    if (CryptImportKey(baseContext(), plain.data(), sizeOf(plain), 0, CRYPT_EXPORTABLE, key.cryptHandle.put())) {
        return true;
    }
    SysMessage(kError, L"KeyVault CryptImportKey FAILED, error = %s", lastErrorText());
    return false;
}

bool KeyVaultCAPI::decipherBlob(LegacyTree& tree, const std::optional<KeyName>& encipher, ByteView blob,
                                SecretBytes& plain) {
    if (!encipher) return decrypt(tree.signer.keyPair.get(), blob, plain);
    if (&tree == &own_ && decipherWithKeyName_(*encipher, blob, plain)) return true;

    PropertyBag errors;
    if (const LegacyKey* key = getKey(tree, *encipher, &errors)) return decrypt(key->cryptHandle.get(), blob, plain);
    SysMessage(kError, L"KeyVaultCAPI encipher key '%s' MISSING, error: %s", encipher->format(), errors.getErrorText());
    return false;
}

bool KeyVaultCAPI::importEphemeralKey(ByteView recipientKey, ByteView wrapped, SecretBytes& plain) const {
    const wstr name = own_.prefix + L"_importEphemeralKey";
    const ScopeExit discard{[&] { discardContainer(name); }};
    const UniqueCapiContext context = recreateContainer(name);
    UniqueCapiKey recipient, ephemeral;
    const auto import = [&](ByteView blob, HCRYPTKEY unwrapper, DWORD flags, UniqueCapiKey& key) {
        return winOk(CryptImportKey(context.get(), blob.data(), sizeOf(blob), unwrapper, flags, key.put()),
                     "CryptImportKey");
    };
    return context && import(recipientKey, 0, 0, recipient) &&
           import(wrapped, recipient.get(), CRYPT_EXPORTABLE | CRYPT_OAEP, ephemeral) &&
           exportCapiKey(ephemeral.get(), PLAINTEXTKEYBLOB, plain);
}

}  // namespace CORE
