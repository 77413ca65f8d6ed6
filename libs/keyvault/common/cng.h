/// The CNG calls that all key-vault code shares. Those that return a status log nothing; the others log what failed
/// and give false or no handle. Any thread may call them.
#pragma once

#include <initializer_list>

#include "libs/common/crypto_handles.h"
#include "libs/common/secret_bytes.h"
#include "libs/keyvault/common/key_record.h"

namespace CORE {

inline constexpr wchar_t kCapiPublicBlob[] = L"CAPIPUBLICBLOB";
inline constexpr wchar_t kCapiPrivateBlob[] = L"CAPIPRIVATEBLOB";
inline constexpr size_t kKeyDataHeaderSize = sizeof(BCRYPT_KEY_DATA_BLOB_HEADER);

/// CNG declares its inputs as writable and their sizes as 32 bits.
[[nodiscard]] inline PUCHAR inputOf(ByteView bytes) {
    return const_cast<PUCHAR>(bytes.data());
}

/// Throws for 4 GB or more.
[[nodiscard]] ULONG sizeOf(ByteView bytes);

NTSTATUS getNumberProperty(BCRYPT_HANDLE object, const wchar_t* property, ULONG& value);
NTSTATUS fillRandom(ByteSpan bytes);

// ---- Hashes and signatures ----

/// One hash algorithm, opened.
struct KeyHashParams {
    UniqueCngAlgorithm hAlg;
    ULONG hashObjSize = 0;
    ULONG hashSize = 0;
    BCRYPT_PKCS1_PADDING_INFO pad{};
};

/// A hash in the making.
struct KeyVaultTemp {
    SecretBytes phash;  ///< room for the digest, then the hash object
    UniqueCngHash hhash;
};

/// A secret makes it an HMAC, for which the algorithm must have been opened.
NTSTATUS KV_CreateHash(const KeyHashParams& params, KeyVaultTemp& holder, ByteView secret = {});

/// The digest of the parts, one after the other.
bool hashOf(const KeyHashParams& params, std::initializer_list<ByteView> parts, SecretBytes& digest);

/// PKCS #1 version 1.5 when `asymmetric`; the signature is big-endian.
NTSTATUS KV_SignHash(const KeyHashParams& params, BCRYPT_KEY_HANDLE key, bool asymmetric, ByteView digest, Bytes& out);
NTSTATUS verifyHash(const KeyHashParams& params, BCRYPT_KEY_HANDLE key, ByteView digest, ByteView signature);

// ---- Keys ----

NTSTATUS KV_ExportKey(BCRYPT_KEY_HANDLE key, const wchar_t* blobType, SecretBytes& out);

[[nodiscard]] UniqueCngKey generateKeyPair(BCRYPT_ALG_HANDLE rsa, ULONG bits);
[[nodiscard]] UniqueCngKey generateSymmetricKey(BCRYPT_ALG_HANDLE aes, size_t bytes);
[[nodiscard]] UniqueCngKey importKeyPair(BCRYPT_ALG_HANDLE rsa, const wchar_t* blobType, ByteView blob);

/// From a CNG key data blob or a CryptoAPI plaintext key blob, which differ only in their first eight bytes.
[[nodiscard]] UniqueCngKey importSymmetricKey(BCRYPT_ALG_HANDLE aes, ByteView blob);

/// The key data blob that holds these key bytes.
[[nodiscard]] SecretBytes keyDataBlobOf(ByteView keyBytes);

/// Turns the key data blob of an AES key into a CryptoAPI plaintext key blob.
void makePlaintextKeyBlob(ByteSpan keyDataBlob, uint32_t keyBits);

/// Copies a key into the software key storage provider, where it has no name and is never stored.
bool KV_GetNcryptFromBcryptKey(BCRYPT_KEY_HANDLE key, UniqueNcrypt& out, const wchar_t* blobType);

/// What identifies a key without revealing it: its CryptoAPI HMAC of the two inputs or, for a key pair, its CryptoAPI
/// signature of them.
bool _KV_CAPI_BuildHashForId(bool hmac, BCRYPT_KEY_HANDLE key, uint32_t keyBits, ALG_ID hashAlg, ByteView in1,
                             ByteView in2, SecretBytes& out);

}  // namespace CORE
