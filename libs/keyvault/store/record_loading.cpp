// From a record, stored or exported, to a key in memory.
#include "libs/common/scope_exit.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/store/key_store.h"

namespace CORE {
namespace {

/// A key with the record's description and no material yet; `keyBlob` is set to the record's.
Ref<KeyRecord> describedBy(ByteView record, ByteView& keyBlob) {
    const auto parts = splitRecord(record);
    auto key = makeRef<KeyRecord>();
    if (!parts || !parts->bag.load(key->props)) {
        logFailure(L"KeyVault property bag data BAD INVALID");
        return nullptr;
    }
    // Some writers leave their handle in the bag.
    key->props.remove(L"cryptHandle", /*all=*/true);
    keyBlob = parts->keyBlob;
    return key;
}

bool decipherBlob(const KeyName& name, const KeyRecord& key, ByteView blob, BCRYPT_KEY_HANDLE root,
                  const KeyVaultImplementation::EncipherLookup& findEncipherKey, SecretBytes& plain) {
    auto encipherName = key.encipherKey();
    if (!encipherName) return KeyVaultImplementation::decrypt(root, /*asymmetric=*/true, blob, key.transform(), plain);

    encipherName->nameSpace = name.nameSpace;
    PropertyBag errors;
    const Ref<KeyRecord> encipher = findEncipherKey(*encipherName, &errors);
    if (!encipher) {
        SysMessage(kError, L"KeyVault encipher key '%s' MISSING, error: %s", encipherName->format(),
                   errors.getErrorText());
        return false;
    }
    return KeyVaultImplementation::decrypt(encipher->cryptHandle.get(), encipher->isKeyPair(), blob, key.transform(),
                                           plain);
}

}  // namespace

bool KeyVaultImplementation::verifyRecord(ByteView record, BCRYPT_KEY_HANDLE root) {
    const auto parts = splitRecord(record);
    if (!parts) return logFailure(L"KeyVault registry data BAD CONTENT");
    SecretBytes digest;
    return hashOf(*m_kvHash, {parts->signedBytes}, digest) &&
           ntOk(verifyHash(*m_kvHash, root, digest, parts->signature), "BCryptVerifySignature");
}

bool KeyVaultImplementation::importMaterial(KeyRecord& key, ByteView blob, const wchar_t* pairBlobType) const {
    if (!key.isKey()) {
        key.blobData = secretCopy(blob);
        return true;
    }
    key.cryptHandle = key.isKeyPair() ? importKeyPair(rsa(), pairBlobType, blob) : importSymmetricKey(aes(), blob);
    return static_cast<bool>(key.cryptHandle);
}

Ref<KeyRecord> KeyVaultImplementation::loadBlob(const KeyName& name, ByteView record, BCRYPT_KEY_HANDLE root,
                                                const EncipherLookup& findEncipherKey) {
    const auto failed = [](const wchar_t* text, int line = __builtin_LINE()) {
        logFailure(text, line);
        return Ref<KeyRecord>{};
    };
    if (!root) return failed(L"KeyVault sign missing shared rootCrypt");
    if (loadDepth_ == kMaxLoadDepth) return failed(L"KeyVault encipher keys form a loop");
    ++loadDepth_;
    const ScopeExit done{[this] { --loadDepth_; }};

    ByteView blob;
    const Ref<KeyRecord> key = verifyRecord(record, root) ? describedBy(record, blob) : nullptr;
    if (!key) return nullptr;
    if (const KeyName own = key->keyName(); !own.name.equalsi(name.name) || own.gen != name.gen) {
        return failed(L"KeyVault registry name#gen MISMATCH");
    }
    if (name.isShared()) key->props.setInt(L"namespace", static_cast<int>(name.nameSpace));
    key->stored = true;

    SecretBytes plain;
    if (!blob.empty() && !decipherBlob(name, *key, blob, root, findEncipherKey, plain)) return nullptr;
    return importMaterial(*key, plain, BCRYPT_RSAPRIVATE_BLOB) ? key : nullptr;
}

Ref<KeyRecord> KeyVaultImplementation::loadExportRecord(ByteView record) {
    ByteView blob;
    const Ref<KeyRecord> key = describedBy(record, blob);
    return key && importMaterial(*key, blob, kCapiPrivateBlob) ? key : nullptr;
}

}  // namespace CORE
