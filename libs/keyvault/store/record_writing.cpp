// From a key in memory to its record, and into and out of the registry.
#include <shlwapi.h>

#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/store/key_store.h"

namespace CORE {
namespace {

/// The key blob in the clear. Export records hold the blobs of CryptoAPI, which earlier versions read too.
bool exportMaterial(const KeyRecord& key, bool registry, SecretBytes& blob) {
    if (!key.isKey()) {
        blob = key.blobData;
        return true;
    }
    const wchar_t* const pairBlobType = registry ? BCRYPT_RSAPRIVATE_BLOB : kCapiPrivateBlob;
    const wchar_t* const blobType = key.isKeyPair() ? pairBlobType : BCRYPT_KEY_DATA_BLOB;
    if (!ntOk(KV_ExportKey(key.cryptHandle.get(), blobType, blob), "KV_ExportKey")) return false;
    if (!registry && !key.isKeyPair()) makePlaintextKeyBlob(blob, key.keyLength());
    return true;
}

}  // namespace

bool KeyVaultImplementation::createKeyBlob(const KeyRecord& key, bool registry, SecretBytes& record) {
    if (registry) return sealRecord(key, m_hRootCrypt.get(), record);
    SecretBytes blob;
    if (!exportMaterial(key, registry, blob)) return false;
    record = buildRecord(blob, key.props, 0);
    return true;
}

/// A registry record: the blob enciphered by the key's own enciphering key or else by `root`, all signed by `root`.
bool KeyVaultImplementation::sealRecord(const KeyRecord& key, BCRYPT_KEY_HANDLE root, SecretBytes& record) {
    Ref<KeyRecord> encipher;
    if (auto name = key.encipherKey()) {
        encipher = findKey(*name, nullptr);
        if (!encipher) return false;
    }
    SecretBytes blob;
    if (!exportMaterial(key, /*registry=*/true, blob)) return false;
    if (!blob.empty() && !encrypt(encipher ? encipher->cryptHandle.get() : root, !encipher || encipher->isKeyPair(),
                                  blob, key.transform(), blob)) {
        return false;
    }

    ULONG rootBits = 0;
    if (!ntOk(getNumberProperty(root, BCRYPT_KEY_STRENGTH, rootBits), "BCryptGetProperty")) return false;
    const ULONG signatureSize = (rootBits + 7) / 8;
    record = buildRecord(blob, key.props, signatureSize);

    SecretBytes digest;
    Bytes signature;
    if (!hashOf(*m_kvHash, {ByteView{record}.first(record.size() - signatureSize)}, digest) ||
        !ntOk(KV_SignHash(*m_kvHash, root, /*asymmetric=*/true, digest, signature), "KV_SignHash")) {
        return false;
    }
    ByteWriter{ByteSpan{record}.last(signatureSize)}.put(signature);
    return true;
}

bool KeyVaultImplementation::addPersist(const KeyName& name, KeyRecord& key) {
    SecretBytes record;
    if (!createKeyBlob(key, /*registry=*/true, record)) return logFailure(L"createKeyBlob");
    if (!writeRecord(name, record)) return false;
    key.stored = true;
    return true;
}

bool KeyVaultImplementation::writeRecord(const KeyName& name, ByteView record) {
    return writeRecord(tree_.key.get(), name, record);
}

bool KeyVaultImplementation::writeRecord(HKEY tree, const KeyName& name, ByteView record) {
    // The table takes more spellings for one name than the registry does; all generations go under the first.
    const coresync lock{owner()};
    const auto known = keys_.find(name.name);
    const wstr& subkey = known == keys_.end() ? name.name : known->first;
    if (!isStorableName(name.name) || !isStorableName(subkey)) return errorOk(ERROR_INVALID_NAME, "RegCreateKeyExW");

    DWORD disposition = 0;
    UniqueKey key = getRegistryKey(tree, subkey, securityAttributes(), &disposition);
    if (!key) return false;
    const LSTATUS error = RegSetValueExW(key.get(), wstr{name.gen}, 0, REG_BINARY, record.data(), sizeOf(record));
    if (error == ERROR_SUCCESS) return true;

    SysMessage(kError, L"KeyVault cannot write registry, error = %s", wstr::formatError(error));
    key.reset();
    if (disposition == REG_CREATED_NEW_KEY) RegDeleteKeyW(tree, subkey);
    return false;
}

LSTATUS KeyVaultImplementation::deleteRecords(const wstr& name) {
    // Such a name has no records, and as a path it would lead to another key's.
    if (!isStorableName(name)) return ERROR_SUCCESS;
    const LSTATUS error = SHDeleteKeyW(tree_.key.get(), name);
    return error == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : error;
}

}  // namespace CORE
