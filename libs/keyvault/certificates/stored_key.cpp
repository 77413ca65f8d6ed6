#include "libs/keyvault/certificates/stored_key.h"

#include <array>

#include "libs/keyvault/common/cng.h"
#include "libs/keyvault/common/failures.h"

namespace CORE {
namespace {

constexpr size_t kMaxNameLength = 2048;
constexpr DWORD kReplaceMachineKey = NCRYPT_MACHINE_KEY_FLAG | NCRYPT_OVERWRITE_KEY_FLAG;

UniqueNcrypt openProvider() {
    UniqueNcrypt provider;
    ntOk(NCryptOpenStorageProvider(provider.put(), MS_KEY_STORAGE_PROVIDER, 0), "NCryptOpenStorageProvider");
    return provider;
}

bool setNumber(const UniqueNcrypt& key, const wchar_t* property, DWORD value) {
    return ntOk(NCryptSetProperty(key.get(), property, reinterpret_cast<BYTE*>(&value), sizeof value,
                                  NCRYPT_PERSIST_FLAG | NCRYPT_SILENT_FLAG),
                "NCryptSetProperty");
}

/// Nothing is stored, and nothing replaced, before this.
bool finalize(const UniqueNcrypt& key) {
    return ntOk(NCryptFinalizeKey(key.get(), NCRYPT_SILENT_FLAG | NCRYPT_WRITE_KEY_TO_LEGACY_STORE_FLAG),
                "NCryptFinalizeKey");
}

bool getProperty(NCRYPT_KEY_HANDLE key, const wchar_t* property, void* value, DWORD room) {
    DWORD size = 0;
    return ntOk(NCryptGetProperty(key, property, static_cast<BYTE*>(value), room, &size, NCRYPT_SILENT_FLAG),
                "NCryptGetProperty");
}

}  // namespace

bool storedKeyExists(const wstr& container) {
    const UniqueNcrypt provider = openProvider();
    UniqueNcrypt key;
    return NCryptOpenKey(provider.get(), key.put(), container.c_str(), 0,
                         NCRYPT_MACHINE_KEY_FLAG | NCRYPT_SILENT_FLAG) != NTE_BAD_KEYSET;
}

wstr uniqueContainerName(const wstr& container) {
    return wstr::printf(L"%s%s", container.c_str(), wstr{}.newGuid().c_str());
}

UniqueNcrypt createStoredKey(const wstr& container, DWORD bits) {
    const UniqueNcrypt provider = openProvider();
    UniqueNcrypt key;
    const bool made =
        provider &&
        ntOk(NCryptCreatePersistedKey(provider.get(), key.put(), BCRYPT_RSA_ALGORITHM, container.c_str(), 0,
                                      kReplaceMachineKey),
             "NCryptCreatePersistedKey") &&
        setNumber(key, NCRYPT_LENGTH_PROPERTY, bits) &&
        setNumber(key, NCRYPT_EXPORT_POLICY_PROPERTY, NCRYPT_ALLOW_EXPORT_FLAG | NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG) &&
        setNumber(key, NCRYPT_KEY_USAGE_PROPERTY, NCRYPT_ALLOW_ALL_USAGES) && finalize(key);
    return made ? std::move(key) : UniqueNcrypt{};
}

bool importStoredKey(const wstr& container, ByteView capiPrivateBlob) {
    const ByteView nameBytes = byteView(container.c_str(), (container.length() + 1) * sizeof(wchar_t));
    NCryptBuffer name{sizeOf(nameBytes), NCRYPTBUFFER_PKCS_KEY_NAME, inputOf(nameBytes)};
    NCryptBufferDesc parameters{NCRYPTBUFFER_VERSION, 1, &name};

    const UniqueNcrypt provider = openProvider();
    UniqueNcrypt key;
    return provider &&
           ntOk(NCryptImportKey(provider.get(), 0, kCapiPrivateBlob, &parameters, key.put(), inputOf(capiPrivateBlob),
                                sizeOf(capiPrivateBlob),
                                kReplaceMachineKey | NCRYPT_SILENT_FLAG | NCRYPT_DO_NOT_FINALIZE_FLAG),
                "NCryptImportKey") &&
           setNumber(key, NCRYPT_EXPORT_POLICY_PROPERTY, NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG) && finalize(key);
}

void deleteStoredKey(UniqueNcrypt key) {
    // Deleting frees the handle.
    if (ntOk(NCryptDeleteKey(key.get(), NCRYPT_SILENT_FLAG), "NCryptDeleteKey")) static_cast<void>(key.release());
}

bool getKeyLength(NCRYPT_KEY_HANDLE key, DWORD& bits) {
    return getProperty(key, NCRYPT_LENGTH_PROPERTY, &bits, sizeof bits);
}

bool getKeyName(NCRYPT_KEY_HANDLE key, wstr& container) {
    std::array<wchar_t, kMaxNameLength + 1> name{};
    if (!getProperty(key, NCRYPT_NAME_PROPERTY, name.data(), kMaxNameLength * sizeof(wchar_t))) return false;
    container = name.data();
    return true;
}

bool exportPrivateKey(NCRYPT_KEY_HANDLE key, SecretBytes& capiPrivateBlob) {
    const auto exportInto = [&](BYTE* buffer, DWORD room) {
        DWORD size = 0;
        if (!ntOk(NCryptExportKey(key, 0, kCapiPrivateBlob, nullptr, buffer, room, &size, NCRYPT_SILENT_FLAG),
                  "NCryptExportKey")) {
            return false;
        }
        capiPrivateBlob.resize(size);
        return true;
    };
    return exportInto(nullptr, 0) && exportInto(capiPrivateBlob.data(), sizeOf(capiPrivateBlob));
}

}  // namespace CORE
