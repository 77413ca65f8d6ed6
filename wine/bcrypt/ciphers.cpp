// Encryption and decryption: RSA with every padding, and AES-CBC that checks its vector and its padding.
#include <algorithm>
#include <string>

#include "wine/bcrypt/keys.h"
#include "wine/host/rsa.h"
#include "wine/host_call.h"

namespace standin::bcrypt {
namespace {

using namespace CORE;

NTSTATUS runRsa(BCRYPT_KEY_HANDLE key, bool decrypt, ByteView input, const void* paddingInfo, ULONG flags,
                PUCHAR output, ULONG room, ULONG* size) {
    const SecretBytes blob = capiBlobOf(key, decrypt);
    if (blob.empty()) return kInvalidParameter;
    RsaOperation operation{.decrypt = decrypt, .key = toHost(blob), .input = toHost(input)};

    std::string hashName;
    if (flags == BCRYPT_PAD_OAEP && paddingInfo) {
        const auto& oaep = *static_cast<const BCRYPT_OAEP_PADDING_INFO*>(paddingInfo);
        hashName.assign(oaep.pszAlgId, oaep.pszAlgId + wcslen(oaep.pszAlgId));
        operation.padding = RsaPadding::Oaep;
        operation.oaepHash = hashName.c_str();
        operation.oaepLabel = {oaep.pbLabel, oaep.cbLabel};
    } else if (flags == BCRYPT_PAD_PKCS1) {
        operation.padding = RsaPadding::Pkcs1;
    } else if (flags != BCRYPT_PAD_NONE && flags != 0) {
        return kInvalidParameter;
    }

    SecretBytes result(blob.size());
    uint64_t resultSize = result.size();
    if (!RMX_HOST(rsaRun)(&operation, result.data(), &resultSize)) return kInvalidParameter;
    return deliver(ByteView{result}.first(resultSize), output, room, size);
}

/// Authenticated modes, which have padding information, are Wine's alone.
bool isPlainAes(BCRYPT_KEY_HANDLE key, const void* paddingInfo) {
    return !paddingInfo && isAes(key);
}

bool suitsAes(ULONG ivSize, ULONG flags) {
    return (ivSize == 0 || ivSize == kAesBlock) && (flags & ~BCRYPT_BLOCK_PADDING) == 0;
}

NTSTATUS WINAPI encrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG inputSize, void* paddingInfo, PUCHAR iv,
                        ULONG ivSize, PUCHAR output, ULONG room, ULONG* size, ULONG flags) {
    if (isRsaKey(key)) {
        return runRsa(key, /*decrypt=*/false, {input, inputSize}, paddingInfo, flags, output, room, size);
    }
    if (isPlainAes(key, paddingInfo) && !suitsAes(ivSize, flags)) return kInvalidParameter;
    return RMX_REAL_BCRYPT(BCryptEncrypt)(key, input, inputSize, paddingInfo, iv, ivSize, output, room, size, flags);
}

NTSTATUS WINAPI decrypt(BCRYPT_KEY_HANDLE key, PUCHAR input, ULONG inputSize, void* paddingInfo, PUCHAR iv,
                        ULONG ivSize, PUCHAR output, ULONG room, ULONG* size, ULONG flags) {
    if (isRsaKey(key)) {
        return runRsa(key, /*decrypt=*/true, {input, inputSize}, paddingInfo, flags, output, room, size);
    }
    const auto real = RMX_REAL_BCRYPT(BCryptDecrypt);
    const bool plainAes = isPlainAes(key, paddingInfo);
    if (plainAes && !suitsAes(ivSize, flags)) return kInvalidParameter;
    if (!plainAes || !output || flags != BCRYPT_BLOCK_PADDING) {
        return real(key, input, inputSize, paddingInfo, iv, ivSize, output, room, size, flags);
    }

    if (inputSize == 0) return kDataError;
    SecretBytes plain(inputSize);
    const NTSTATUS status = real(key, input, inputSize, nullptr, iv, ivSize, plain.data(), inputSize, size, 0);
    if (status != kSuccess) return status;
    const uint8_t padding = plain.back();
    if (padding == 0 || padding > kAesBlock || std::ranges::count(ByteView{plain}.last(padding), padding) != padding) {
        return kDataError;
    }
    return deliver(ByteView{plain}.first(inputSize - padding), output, room, size);
}

}  // namespace
}  // namespace standin::bcrypt

RMX_REPLACE(BCryptEncrypt, standin::bcrypt::encrypt);
RMX_REPLACE(BCryptDecrypt, standin::bcrypt::decrypt);
