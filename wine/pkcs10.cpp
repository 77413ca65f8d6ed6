// PKCS #10 requests, and NCrypt keys as their signers. The parts of a request are coded by Wine's own coders.
#include <algorithm>
#include <array>
#include <string_view>

#include "libs/common/crypto_handles.h"
#include "libs/common/secret_bytes.h"
#include "wine/stand_in.h"

#define RMX_REAL_CRYPT(Name) RMX_REAL(L"crypt32.dll", Name)

namespace standin {
namespace {

using namespace CORE;

constexpr uint8_t kSetTag = 0x31;
constexpr uint8_t kAttributesTag = 0xA0;  // [0] IMPLICIT SET

struct SignatureAlgorithm {
    std::string_view oid;
    const wchar_t* hash;
};

constexpr SignatureAlgorithm kSignatureAlgorithms[] = {{szOID_RSA_SHA1RSA, BCRYPT_SHA1_ALGORITHM},
                                                       {szOID_RSA_SHA256RSA, BCRYPT_SHA256_ALGORITHM},
                                                       {szOID_RSA_SHA384RSA, BCRYPT_SHA384_ALGORITHM},
                                                       {szOID_RSA_SHA512RSA, BCRYPT_SHA512_ALGORITHM}};

BOOL fail(HRESULT error) {
    SetLastError(error);
    return FALSE;
}

bool isRequest(const char* structType) {
    return structType == X509_CERT_REQUEST_TO_BE_SIGNED;
}

CRYPT_DER_BLOB blobOf(ByteView bytes) {
    return {static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

/// Empty on failure.
Bytes encode(const char* structType, const void* value) {
    UniqueLocal<BYTE> encoded;
    DWORD size = 0;
    if (!CryptEncodeObjectEx(X509_ASN_ENCODING, structType, value, CRYPT_ENCODE_ALLOC_FLAG, nullptr, encoded.put(),
                             &size)) {
        return {};
    }
    return {encoded.get(), encoded.get() + size};
}

/// Decoded structures point into themselves, so the parts of one result are decoded side by side into one block.
/// Without a block it only adds their sizes up.
class Arena {
public:
    explicit Arena(uint8_t* block) : block_{block} {}

    template <class T>
    bool decode(const char* structType, const CRYPT_DER_BLOB& encoded, T& value) {
        const auto real = RMX_REAL_CRYPT(CryptDecodeObjectEx);
        DWORD size = 0;
        const auto into = [&](void* to) {
            return real(X509_ASN_ENCODING, structType, encoded.pbData, encoded.cbData, 0, nullptr, to, &size);
        };
        if (!into(nullptr)) return false;
        uint8_t* const room = reserve(size);
        if (!room) return true;
        if (!into(room)) return false;
        value = *reinterpret_cast<T*>(room);
        return true;
    }

    uint8_t* reserve(size_t size) {
        const size_t start = std::exchange(used_, used_ + (size + 15) / 16 * 16);
        return block_ ? block_ + start : nullptr;
    }

    size_t used() const { return used_; }

private:
    uint8_t* block_;
    size_t used_ = 0;
};

bool decodeParts(const CRYPT_SEQUENCE_OF_ANY& parts, Arena& arena) {
    if (parts.cValue != 3 && parts.cValue != 4) return fail(CRYPT_E_ASN1_CORRUPT);
    uint8_t* const result = arena.reserve(sizeof(CERT_REQUEST_INFO));

    const CRYPT_DER_BLOB& subject = parts.rgValue[1];
    CERT_REQUEST_INFO info{.Subject = {subject.cbData, arena.reserve(subject.cbData)}};
    CERT_NAME_INFO checkedName{};
    if (!arena.decode(X509_INTEGER, parts.rgValue[0], info.dwVersion) ||
        !arena.decode(X509_NAME, subject, checkedName) ||
        !arena.decode(X509_PUBLIC_KEY_INFO, parts.rgValue[2], info.SubjectPublicKeyInfo)) {
        return false;
    }
    CRYPT_ATTRIBUTES attributes{};
    if (parts.cValue == 4) {
        Bytes set{parts.rgValue[3].pbData, parts.rgValue[3].pbData + parts.rgValue[3].cbData};
        if (std::exchange(set.front(), kSetTag) != kAttributesTag) return fail(CRYPT_E_ASN1_BADTAG);
        if (!arena.decode(PKCS_ATTRIBUTES, blobOf(set), attributes)) return false;
    }
    if (!result) return true;

    std::memcpy(info.Subject.pbData, subject.pbData, subject.cbData);
    info.cAttribute = attributes.cAttr;
    info.rgAttribute = attributes.rgAttr;
    std::memcpy(result, &info, sizeof info);
    return true;
}

BOOL WINAPI decodeObject(DWORD encoding, LPCSTR structType, const BYTE* encoded, DWORD encodedSize, DWORD flags,
                         PCRYPT_DECODE_PARA parameters, void* result, DWORD* size) {
    const auto real = RMX_REAL_CRYPT(CryptDecodeObjectEx);
    if (!isRequest(structType) || flags != (CRYPT_DECODE_ALLOC_FLAG | CRYPT_DECODE_TO_BE_SIGNED_FLAG) || parameters) {
        return real(encoding, structType, encoded, encodedSize, flags, parameters, result, size);
    }
    UniqueLocal<CRYPT_SEQUENCE_OF_ANY> parts;
    Arena measured{nullptr};
    if (!real(encoding, X509_SEQUENCE_OF_ANY, encoded, encodedSize, CRYPT_DECODE_ALLOC_FLAG, nullptr, parts.put(),
              size) ||
        !decodeParts(*parts.get(), measured)) {
        return FALSE;
    }
    UniqueLocal<uint8_t> block{static_cast<uint8_t*>(LocalAlloc(LPTR, measured.used()))};
    Arena arena{block.get()};
    if (!block || !decodeParts(*parts.get(), arena)) return FALSE;
    *size = static_cast<DWORD>(arena.used());
    *static_cast<void**>(result) = block.release();
    return TRUE;
}

Bytes encodeRequest(const CERT_REQUEST_INFO& info) {
    const CRYPT_ATTRIBUTES attributeSet{info.cAttribute, info.rgAttribute};
    const Bytes version = encode(X509_INTEGER, &info.dwVersion);
    const Bytes publicKey = encode(X509_PUBLIC_KEY_INFO, &info.SubjectPublicKeyInfo);
    Bytes attributes = info.cAttribute ? encode(PKCS_ATTRIBUTES, &attributeSet) : Bytes{kSetTag, 0};
    if (version.empty() || publicKey.empty() || attributes.empty()) return {};
    attributes.front() = kAttributesTag;

    std::array parts{blobOf(version), info.Subject, blobOf(publicKey), blobOf(attributes)};
    const CRYPT_SEQUENCE_OF_ANY sequence{parts.size(), parts.data()};
    return encode(X509_SEQUENCE_OF_ANY, &sequence);
}

/// Empty on failure.
SecretBytes exportOfKey(NCRYPT_KEY_HANDLE key, const wchar_t* blobType) {
    DWORD size = 0;
    if (NCryptExportKey(key, 0, blobType, nullptr, nullptr, 0, &size, 0) != ERROR_SUCCESS) return {};
    SecretBytes blob(size);
    return NCryptExportKey(key, 0, blobType, nullptr, blob.data(), size, &size, 0) == ERROR_SUCCESS ? blob
                                                                                                    : SecretBytes{};
}

/// Little-endian, as CryptoAPI keeps signatures; empty on failure.
Bytes signatureOf(ByteView data, NCRYPT_KEY_HANDLE signer, const wchar_t* hashName) {
    SecretBytes blob = exportOfKey(signer, BCRYPT_RSAPRIVATE_BLOB);
    UniqueCngAlgorithm rsa;
    UniqueCngKey key;
    std::array<BYTE, 64> digest{};
    DWORD size = digest.size();
    BCRYPT_PKCS1_PADDING_INFO padding{hashName};
    Bytes signature(blob.size());
    if (!CryptHashCertificate2(hashName, 0, nullptr, data.data(), blobOf(data).cbData, digest.data(), &size) ||
        BCryptOpenAlgorithmProvider(rsa.put(), BCRYPT_RSA_ALGORITHM, nullptr, 0) < 0 ||
        BCryptImportKeyPair(rsa.get(), nullptr, BCRYPT_RSAPRIVATE_BLOB, key.put(), blob.data(), blobOf(blob).cbData,
                            0) < 0 ||
        BCryptSignHash(key.get(), &padding, digest.data(), size, signature.data(), blobOf(signature).cbData, &size,
                       BCRYPT_PAD_PKCS1) < 0) {
        return {};
    }
    signature.resize(size);
    std::ranges::reverse(signature);
    return signature;
}

BOOL WINAPI signAndEncode(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key, DWORD keySpec, DWORD encoding, LPCSTR structType,
                          const void* info, PCRYPT_ALGORITHM_IDENTIFIER algorithm, const void* hashInfo, BYTE* encoded,
                          DWORD* size) {
    if (!isRequest(structType) || !NCryptIsKeyHandle(key)) {
        return RMX_REAL_CRYPT(CryptSignAndEncodeCertificate)(key, keySpec, encoding, structType, info, algorithm,
                                                             hashInfo, encoded, size);
    }
    const auto* known = std::ranges::find(kSignatureAlgorithms, algorithm->pszObjId, &SignatureAlgorithm::oid);
    if (known == std::end(kSignatureAlgorithms)) return fail(NTE_BAD_ALGID);
    const Bytes request = encodeRequest(*static_cast<const CERT_REQUEST_INFO*>(info));
    if (request.empty()) return FALSE;
    Bytes signature = signatureOf(request, key, known->hash);
    if (signature.empty()) return fail(NTE_BAD_KEY);

    const CERT_SIGNED_CONTENT_INFO content{
        blobOf(request), *algorithm, {blobOf(signature).cbData, signature.data(), 0}};
    return CryptEncodeObjectEx(encoding, X509_CERT, &content, 0, nullptr, encoded, size);
}

BOOL WINAPI exportPublicKeyInfo(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key, DWORD keySpec, DWORD encoding,
                                PCERT_PUBLIC_KEY_INFO info, DWORD* size) {
    if (!NCryptIsKeyHandle(key)) return RMX_REAL_CRYPT(CryptExportPublicKeyInfo)(key, keySpec, encoding, info, size);

    const SecretBytes blob = exportOfKey(key, LEGACY_RSAPUBLIC_BLOB);
    Bytes publicKey = blob.empty() ? Bytes{} : encode(RSA_CSP_PUBLICKEYBLOB, blob.data());
    if (publicKey.empty()) return fail(NTE_BAD_KEY);
    const CERT_PUBLIC_KEY_INFO parts{{const_cast<char*>(szOID_RSA_RSA)},
                                     {blobOf(publicKey).cbData, publicKey.data(), 0}};
    // Coding and decoding lays the structure out in the caller's buffer.
    const Bytes encoded = encode(X509_PUBLIC_KEY_INFO, &parts);
    return CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, encoded.data(), blobOf(encoded).cbData, 0,
                               nullptr, info, size);
}

}  // namespace
}  // namespace standin

RMX_REPLACE(CryptDecodeObjectEx, standin::decodeObject);
RMX_REPLACE(CryptSignAndEncodeCertificate, standin::signAndEncode);
RMX_REPLACE(CryptExportPublicKeyInfo, standin::exportPublicKeyInfo);
