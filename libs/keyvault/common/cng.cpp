#include "libs/keyvault/common/cng.h"

#include "libs/keyvault/common/failures.h"

namespace CORE {
namespace {

/// What a CNG key data blob has in place of CryptoAPI's BLOBHEADER.
void writeKeyDataMagic(ByteWriter& out) {
    out.littleEndian<ULONG>(BCRYPT_KEY_DATA_BLOB_MAGIC);
    out.littleEndian<ULONG>(BCRYPT_KEY_DATA_BLOB_VERSION1);
}

}  // namespace

ULONG sizeOf(ByteView bytes) {
    if (bytes.size() > ULONG_MAX) throw coreException{ERROR_ARITHMETIC_OVERFLOW, L"KeyVault data too large"};
    return static_cast<ULONG>(bytes.size());
}

NTSTATUS getNumberProperty(BCRYPT_HANDLE object, const wchar_t* property, ULONG& value) {
    ULONG size = 0;
    return BCryptGetProperty(object, property, reinterpret_cast<PUCHAR>(&value), sizeof value, &size, 0);
}

NTSTATUS fillRandom(ByteSpan bytes) {
    return BCryptGenRandom(nullptr, bytes.data(), sizeOf(bytes), BCRYPT_USE_SYSTEM_PREFERRED_RNG);
}

NTSTATUS KV_CreateHash(const KeyHashParams& params, KeyVaultTemp& holder, ByteView secret) {
    holder.hhash.reset();
    holder.phash.resize(params.hashSize + params.hashObjSize);
    return BCryptCreateHash(params.hAlg.get(), holder.hhash.put(), holder.phash.data() + params.hashSize,
                            params.hashObjSize, inputOf(secret), sizeOf(secret), 0);
}

bool hashOf(const KeyHashParams& params, std::initializer_list<ByteView> parts, SecretBytes& digest) {
    KeyVaultTemp hash;
    if (!ntOk(KV_CreateHash(params, hash), "KV_CreateHash")) return false;
    for (const ByteView part : parts) {
        if (!ntOk(BCryptHashData(hash.hhash.get(), inputOf(part), sizeOf(part), 0), "BCryptHashData")) return false;
    }
    if (!ntOk(BCryptFinishHash(hash.hhash.get(), hash.phash.data(), params.hashSize, 0), "BCryptFinishHash")) {
        return false;
    }
    digest = secretCopy(ByteView{hash.phash}.first(params.hashSize));
    return true;
}

NTSTATUS KV_SignHash(const KeyHashParams& params, BCRYPT_KEY_HANDLE key, bool asymmetric, ByteView digest, Bytes& out) {
    BCRYPT_PKCS1_PADDING_INFO padding = params.pad;
    ULONG size = 0;
    const auto sign = [&](PUCHAR signature) {
        return BCryptSignHash(key, asymmetric ? &padding : nullptr, inputOf(digest), sizeOf(digest), signature, size,
                              &size, asymmetric ? BCRYPT_PAD_PKCS1 : 0);
    };
    if (const NTSTATUS status = sign(nullptr); !BCRYPT_SUCCESS(status)) return status;
    out.resize(size);
    const NTSTATUS status = sign(out.data());
    out.resize(size);
    return status;
}

NTSTATUS verifyHash(const KeyHashParams& params, BCRYPT_KEY_HANDLE key, ByteView digest, ByteView signature) {
    BCRYPT_PKCS1_PADDING_INFO padding = params.pad;
    return BCryptVerifySignature(key, &padding, inputOf(digest), sizeOf(digest), inputOf(signature), sizeOf(signature),
                                 BCRYPT_PAD_PKCS1);
}

NTSTATUS KV_ExportKey(BCRYPT_KEY_HANDLE key, const wchar_t* blobType, SecretBytes& out) {
    ULONG size = 0;
    NTSTATUS status = BCryptExportKey(key, nullptr, blobType, nullptr, 0, &size, 0);
    if (!BCRYPT_SUCCESS(status)) return status;
    out.resize(size);
    status = BCryptExportKey(key, nullptr, blobType, out.data(), size, &size, 0);
    out.resize(size);
    return status;
}

UniqueCngKey generateKeyPair(BCRYPT_ALG_HANDLE rsa, ULONG bits) {
    UniqueCngKey key;
    const bool made = ntOk(BCryptGenerateKeyPair(rsa, key.put(), bits, 0), "BCryptGenerateKeyPair") &&
                      ntOk(BCryptFinalizeKeyPair(key.get(), 0), "BCryptFinalizeKeyPair");
    return made ? std::move(key) : UniqueCngKey{};
}

UniqueCngKey generateSymmetricKey(BCRYPT_ALG_HANDLE aes, size_t bytes) {
    SecretBytes secret(bytes);
    UniqueCngKey key;
    if (ntOk(fillRandom(secret), "BCryptGenRandom")) {
        ntOk(BCryptGenerateSymmetricKey(aes, key.put(), nullptr, 0, secret.data(), sizeOf(secret), 0),
             "BCryptGenerateSymmetricKey");
    }
    return key;
}

UniqueCngKey importKeyPair(BCRYPT_ALG_HANDLE rsa, const wchar_t* blobType, ByteView blob) {
    UniqueCngKey key;
    ntOk(BCryptImportKeyPair(rsa, nullptr, blobType, key.put(), inputOf(blob), sizeOf(blob), 0), "BCryptImportKeyPair");
    return key;
}

UniqueCngKey importSymmetricKey(BCRYPT_ALG_HANDLE aes, ByteView blob) {
    ByteReader in{blob};
    in.skip(sizeof(BLOBHEADER));
    const ByteView keyBytes = in.take(in.littleEndian<ULONG>());
    UniqueCngKey key;
    if (keyBytes.empty()) {
        logFailure(L"KeyVault key data blob invalid");
        return key;
    }
    SecretBytes keyData = keyDataBlobOf(keyBytes);
    ntOk(BCryptImportKey(aes, nullptr, BCRYPT_KEY_DATA_BLOB, key.put(), nullptr, 0, keyData.data(), sizeOf(keyData), 0),
         "BCryptImportKey");
    return key;
}

SecretBytes keyDataBlobOf(ByteView keyBytes) {
    SecretBytes blob(kKeyDataHeaderSize + keyBytes.size());
    ByteWriter out{blob};
    writeKeyDataMagic(out);
    out.littleEndian(sizeOf(keyBytes));
    out.put(keyBytes);
    return blob;
}

void makePlaintextKeyBlob(ByteSpan keyDataBlob, uint32_t keyBits) {
    const ALG_ID algorithm = keyBits == 256 ? CALG_AES_256 : keyBits == 128 ? CALG_AES_128 : CALG_AES_192;
    ByteWriter{keyDataBlob}.littleEndian(BLOBHEADER{PLAINTEXTKEYBLOB, CUR_BLOB_VERSION, 0, algorithm});
}

bool KV_GetNcryptFromBcryptKey(BCRYPT_KEY_HANDLE key, UniqueNcrypt& out, const wchar_t* blobType) {
    SecretBytes blob;
    UniqueNcrypt provider;
    return ntOk(KV_ExportKey(key, blobType, blob), "KV_ExportKey") &&
           ntOk(NCryptOpenStorageProvider(provider.put(), L"Microsoft Software Key Storage Provider", 0),
                "NCryptOpenStorageProvider") &&
           ntOk(NCryptImportKey(provider.get(), 0, blobType, nullptr, out.put(), blob.data(), sizeOf(blob), 0),
                "NCryptImportKey");
}

}  // namespace CORE
