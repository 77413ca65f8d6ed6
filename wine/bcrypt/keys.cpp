// Export, import and properties: CryptoAPI's RSA blobs, key lengths, and the checks that Wine leaves out.
#include "wine/bcrypt/keys.h"

#include <algorithm>
#include <bit>
#include <string_view>

#include "wine/host/rsa.h"
#include "wine/host_call.h"

namespace standin::bcrypt {
namespace {

using namespace CORE;

constexpr std::wstring_view kCapiPublic = L"CAPIPUBLICBLOB";
constexpr std::wstring_view kCapiPrivate = L"CAPIPRIVATEBLOB";
constexpr ULONG kMinRsaBits = 512;
constexpr ULONG kMaxRsaBits = 16384;

/// Appends a big-endian number as a little-endian one of exactly `size` bytes.
void appendLittleEndian(SecretBytes& to, ByteView number, size_t size) {
    const size_t end = to.size() + size;
    to.insert(to.end(), number.rbegin(), number.rend());
    to.resize(end);
}

template <class Header>
void appendHeader(SecretBytes& to, const Header& header) {
    const ByteView bytes = byteView(&header, sizeof header);
    to.insert(to.end(), bytes.begin(), bytes.end());
}

/// Both forms have the modulus, the primes, the exponents, the coefficient and the private exponent in this order.
SecretBytes cngBlobOf(ByteView capiBlob, bool isPrivate) {
    ByteReader in{capiBlob};
    const auto header = in.littleEndian<BLOBHEADER>();
    const auto key = in.littleEndian<RSAPUBKEY>();
    const ULONG magic = isPrivate ? BCRYPT_RSAPRIVATE_MAGIC : BCRYPT_RSAPUBLIC_MAGIC;
    if (header.bType != (isPrivate ? PRIVATEKEYBLOB : PUBLICKEYBLOB) || key.magic != magic ||
        key.bitlen < kMinRsaBits || key.bitlen > kMaxRsaBits) {
        return {};
    }

    const ULONG whole = (key.bitlen + 7) / 8;
    const ULONG half = isPrivate ? (key.bitlen + 15) / 16 : 0;
    const DWORD exponent = swapBytes(key.pubexp);
    const ByteView exponentBytes = byteView(&exponent, sizeof exponent).last((std::bit_width(key.pubexp) + 7) / 8);
    SecretBytes blob;
    appendHeader(blob, BCRYPT_RSAKEY_BLOB{isPrivate ? BCRYPT_RSAFULLPRIVATE_MAGIC : magic, key.bitlen,
                                          static_cast<ULONG>(exponentBytes.size()), whole, half, half});
    blob.insert(blob.end(), exponentBytes.begin(), exponentBytes.end());
    for (const ULONG size : {whole, half, half, half, half, half, isPrivate ? whole : 0}) {
        const ByteView number = in.take(size);
        blob.insert(blob.end(), number.rbegin(), number.rend());
    }
    return in.failed() ? SecretBytes{} : blob;
}

NTSTATUS WINAPI exportKey(BCRYPT_KEY_HANDLE key, BCRYPT_KEY_HANDLE exportKey, LPCWSTR blobType, PUCHAR output,
                          ULONG room, ULONG* size, ULONG flags) {
    if (!key) return kInvalidHandle;
    const std::wstring_view type = blobType;
    if (isAes(key) && type.ends_with(L"PRIVATEBLOB")) return kNotSupported;
    if (isRsaKey(key) && type == BCRYPT_KEY_DATA_BLOB) return kNotSupported;
    if (type == kCapiPublic || type == kCapiPrivate) {
        const SecretBytes blob = capiBlobOf(key, type == kCapiPrivate);
        return blob.empty() ? kNotSupported : deliver(blob, output, room, size);
    }
    const NTSTATUS status = RMX_REAL_BCRYPT(BCryptExportKey)(key, exportKey, blobType, output, room, size, flags);
    return status == kBufferTooSmall && !output ? kSuccess : status;
}

NTSTATUS WINAPI importKeyPair(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE importKey, LPCWSTR blobType,
                              BCRYPT_KEY_HANDLE* key, PUCHAR input, ULONG size, ULONG flags) {
    const auto real = RMX_REAL_BCRYPT(BCryptImportKeyPair);
    if (blobType != kCapiPublic && blobType != kCapiPrivate) {
        return real(algorithm, importKey, blobType, key, input, size, flags);
    }
    const bool isPrivate = blobType == kCapiPrivate;
    SecretBytes blob = cngBlobOf({input, size}, isPrivate);
    const HostBytes original = toHost({input, size});
    if (blob.empty() || (isPrivate && !RMX_HOST(rsaIsConsistent)(&original))) return kInvalidParameter;
    return real(algorithm, importKey, isPrivate ? BCRYPT_RSAFULLPRIVATE_BLOB : BCRYPT_RSAPUBLIC_BLOB, key, blob.data(),
                static_cast<ULONG>(blob.size()), flags);
}

NTSTATUS WINAPI importKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE importKey, LPCWSTR blobType,
                          BCRYPT_KEY_HANDLE* key, PUCHAR object, ULONG objectSize, PUCHAR input, ULONG size,
                          ULONG flags) {
    if (isAes(algorithm) && std::wstring_view{blobType} == BCRYPT_KEY_DATA_BLOB) {
        const ULONG bytes = ByteReader{{input, size}}.littleEndian<BCRYPT_KEY_DATA_BLOB_HEADER>().cbKeyData;
        if (bytes != 16 && bytes != 24 && bytes != 32) return kInvalidParameter;
    }
    return RMX_REAL_BCRYPT(BCryptImportKey)(algorithm, importKey, blobType, key, object, objectSize, input, size,
                                            flags);
}

/// 0 for anything but an RSA or AES key.
ULONG bitsOf(BCRYPT_HANDLE key) {
    if (isRsaKey(key)) {
        return ByteReader{wineBlobOf(key, BCRYPT_RSAPUBLIC_BLOB)}.littleEndian<BCRYPT_RSAKEY_BLOB>().BitLength;
    }
    if (!isAes(key)) return 0;
    return ByteReader{wineBlobOf(key, BCRYPT_KEY_DATA_BLOB)}.littleEndian<BCRYPT_KEY_DATA_BLOB_HEADER>().cbKeyData * 8;
}

NTSTATUS WINAPI getProperty(BCRYPT_HANDLE object, LPCWSTR property, PUCHAR output, ULONG room, ULONG* size,
                            ULONG flags) {
    const std::wstring_view name = property;
    if (const ULONG bits = name == BCRYPT_KEY_LENGTH || name == BCRYPT_KEY_STRENGTH ? bitsOf(object) : 0) {
        return deliver(byteView(&bits, sizeof bits), output, room, size);
    }
    return RMX_REAL_BCRYPT(BCryptGetProperty)(object, property, output, room, size, flags);
}

}  // namespace

bool isAes(BCRYPT_HANDLE object) {
    ULONG block = 0;
    ULONG size = 0;
    RMX_REAL_BCRYPT(BCryptGetProperty)(object, BCRYPT_BLOCK_LENGTH, reinterpret_cast<PUCHAR>(&block), sizeof block,
                                       &size, 0);
    return block == kAesBlock;
}

bool isRsaKey(BCRYPT_KEY_HANDLE key) {
    return !isAes(key) &&
           ByteReader{wineBlobOf(key, BCRYPT_RSAPUBLIC_BLOB)}.littleEndian<ULONG>() == BCRYPT_RSAPUBLIC_MAGIC;
}

SecretBytes wineBlobOf(BCRYPT_KEY_HANDLE key, const wchar_t* blobType) {
    SecretBytes blob(kMaxRsaBits);  // five moduli and a header fit
    ULONG size = 0;
    const NTSTATUS status =
        RMX_REAL_BCRYPT(BCryptExportKey)(key, nullptr, blobType, blob.data(), kMaxRsaBits, &size, 0);
    blob.resize(status == kSuccess ? size : 0);
    return blob;
}

SecretBytes capiBlobOf(BCRYPT_KEY_HANDLE key, bool isPrivate) {
    if (!isRsaKey(key)) return {};
    const SecretBytes source = wineBlobOf(key, isPrivate ? BCRYPT_RSAFULLPRIVATE_BLOB : BCRYPT_RSAPUBLIC_BLOB);
    ByteReader in{source};
    const auto header = in.littleEndian<BCRYPT_RSAKEY_BLOB>();
    const size_t whole = (header.BitLength + 7) / 8;
    const size_t half = (header.BitLength + 15) / 16;

    SecretBytes blob;
    appendHeader(blob, BLOBHEADER{static_cast<BYTE>(isPrivate ? PRIVATEKEYBLOB : PUBLICKEYBLOB), CUR_BLOB_VERSION, 0,
                                  CALG_RSA_KEYX});
    appendHeader<ULONG>(blob, isPrivate ? BCRYPT_RSAPRIVATE_MAGIC : BCRYPT_RSAPUBLIC_MAGIC);
    appendHeader(blob, header.BitLength);
    appendLittleEndian(blob, in.take(header.cbPublicExp), sizeof(DWORD));
    appendLittleEndian(blob, in.take(header.cbModulus), whole);
    if (isPrivate) {
        for (const ULONG size : {header.cbPrime1, header.cbPrime2, header.cbPrime1, header.cbPrime2, header.cbPrime1}) {
            appendLittleEndian(blob, in.take(size), half);
        }
        appendLittleEndian(blob, in.take(header.cbModulus), whole);
    }
    return in.failed() ? SecretBytes{} : blob;
}

NTSTATUS deliver(ByteView result, PUCHAR output, ULONG room, ULONG* size) {
    *size = static_cast<ULONG>(result.size());
    if (!output) return kSuccess;
    if (room < result.size()) return kBufferTooSmall;
    std::ranges::copy(result, output);
    return kSuccess;
}

}  // namespace standin::bcrypt

RMX_REPLACE(BCryptExportKey, standin::bcrypt::exportKey);
RMX_REPLACE(BCryptImportKeyPair, standin::bcrypt::importKeyPair);
RMX_REPLACE(BCryptImportKey, standin::bcrypt::importKey);
RMX_REPLACE(BCryptGetProperty, standin::bcrypt::getProperty);
