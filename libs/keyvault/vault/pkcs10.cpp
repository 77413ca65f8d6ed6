#include "libs/keyvault/vault/pkcs10.h"

#include <string_view>

#include "libs/keyvault/common/cng.h"
#include "libs/keyvault/common/failures.h"

namespace CORE {
namespace {

constexpr std::pair<std::string_view, const char*> kSignatureAlgorithms[] = {
    {"SHA1", "1.2.840.113549.1.1.5"},    {"SHA256", "1.2.840.113549.1.1.11"}, {"SHA384", "1.2.840.113549.1.1.12"},
    {"SHA512", "1.2.840.113549.1.1.13"}, {"", "1.2.840.113549.1.1.11"},
};

const char* signatureAlgorithmFor(const mstr& hashName) {
    for (const auto& [name, oid] : kSignatureAlgorithms) {
        if (hashName.view() == name) return oid;
    }
    return hashName.c_str();
}

/// Without a text, the system's for the code.
bool refuseWith(PropertyBag& response, DWORD code, const wchar_t* text = nullptr) {
    response.setError(code, text);
    return false;
}

bool exportPublicKey(NCRYPT_KEY_HANDLE key, UniqueLocal<CERT_PUBLIC_KEY_INFO>& info, PropertyBag& response) {
    constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
    DWORD size = 0;
    if (!CryptExportPublicKeyInfo(key, 0, kEncoding, nullptr, &size)) return refuseWith(response, GetLastError());
    info.reset(static_cast<CERT_PUBLIC_KEY_INFO*>(LocalAlloc(LMEM_FIXED, size)));
    if (!info) return refuseWith(response, ERROR_OUTOFMEMORY, L"LocalAlloc failed");
    return CryptExportPublicKeyInfo(key, 0, kEncoding, info.get(), &size) || refuseWith(response, GetLastError());
}

}  // namespace

bool Pkcs10Data::signAndEncode(NCRYPT_KEY_HANDLE key, DWORD encoding, const char* structType,
                               const CERT_REQUEST_INFO& info, CRYPT_ALGORITHM_IDENTIFIER algorithm,
                               PropertyBag& response) {
    bytes_ = SecretBytes{};
    DWORD size = 0;
    const auto sign = [&](BYTE* to) {
        return CryptSignAndEncodeCertificate(key, 0, encoding, structType, &info, &algorithm, nullptr, to, &size) ||
               refuseWith(response, GetLastError());
    };
    if (!sign(nullptr)) return false;
    SecretBytes encoded(size);
    if (!sign(encoded.data())) return false;
    encoded.resize(size);
    bytes_ = std::move(encoded);
    return true;
}

bool SignPkcs10Request(BCRYPT_KEY_HANDLE key, const mstr& hashName, ByteView request, Pkcs10Data& out,
                       PropertyBag& response) {
    if (request.empty()) return refuseWith(response, ERROR_INVALID_PARAMETER, L"Data to sign is missing");
    if (!key) return refuseWith(response, ERROR_INVALID_HANDLE, L"No valid key handle provided");

    UniqueNcrypt signer;
    if (!KV_GetNcryptFromBcryptKey(key, signer, BCRYPT_RSAPRIVATE_BLOB)) {
        return refuse(response, L"KV_GetNcryptFromBcryptKey FAILED");
    }

    UniqueLocal<CERT_REQUEST_INFO> info;
    DWORD size = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, request.data(), sizeOf(request),
                             CRYPT_DECODE_ALLOC_FLAG | CRYPT_DECODE_TO_BE_SIGNED_FLAG, nullptr, info.put(), &size)) {
        return refuseWith(response, GetLastError());
    }
    UniqueLocal<CERT_PUBLIC_KEY_INFO> publicKey;
    if (!exportPublicKey(signer.get(), publicKey, response)) return false;
    info->SubjectPublicKeyInfo = *publicKey.get();

    const CRYPT_ALGORITHM_IDENTIFIER algorithm{.pszObjId = const_cast<char*>(signatureAlgorithmFor(hashName))};
    return out.signAndEncode(signer.get(), X509_ASN_ENCODING, X509_CERT_REQUEST_TO_BE_SIGNED, *info.get(), algorithm,
                             response);
}

}  // namespace CORE
