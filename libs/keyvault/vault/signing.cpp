// The operations that sign, and the public keys that travel with a signature.
#include <algorithm>
#include <bit>

#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/vault/key_vault.h"
#include "libs/keyvault/vault/new_key.h"
#include "libs/keyvault/vault/pkcs10.h"

namespace CORE {
namespace {

constexpr wchar_t kSignatureItem[] = L"binDataSigned";

/// CNG's form of a CryptoAPI public key blob; empty if that is malformed.
Bytes toRsaPublicBlob(ByteView capiBlob) {
    ByteReader in{capiBlob};
    in.skip(sizeof(BLOBHEADER));
    const auto key = in.littleEndian<RSAPUBKEY>();
    const ByteView modulus = in.take(key.bitlen / 8);
    if (modulus.empty() || key.pubexp == 0) return {};

    const auto exponentSize = static_cast<ULONG>((std::bit_width(key.pubexp) + 7) / 8);
    const DWORD exponent = swapBytes(key.pubexp);
    Bytes blob(sizeof(BCRYPT_RSAKEY_BLOB) + exponentSize + modulus.size());
    ByteWriter out{blob};
    out.littleEndian(BCRYPT_RSAKEY_BLOB{BCRYPT_RSAPUBLIC_MAGIC, key.bitlen, exponentSize, sizeOf(modulus), 0, 0});
    out.put(byteView(&exponent, sizeof exponent).last(exponentSize));
    std::ranges::reverse_copy(modulus, out.reserve(modulus.size()).begin());
    return blob;
}

}  // namespace

bool KeyVault::signHash(KeyName& name, const SignatureData& sig, PropertyBag& response) {
    const KeyHashParams* hash = pint->hashByName(sig.algorithm);
    const Ref<KeyRecord> key = hash ? pint->findKey(name, &response) : nullptr;
    Bytes signature;
    if (!key ||
        !ntOk(KV_SignHash(*hash, key->cryptHandle.get(), key->isKeyPair(), sig.data, signature), "KV_SignHash")) {
        return false;
    }
    // The option is seen from CryptoAPI, whose signatures are little-endian: reversed is how CNG makes them.
    if (!sig.reverseBytes) std::ranges::reverse(signature);
    response.setBinary(kSignatureItem, signature.data(), signature.size());
    return true;
}

bool KeyVault::signPKCS10(KeyName& name, const SignatureData& sig, PropertyBag& response) {
    const Ref<KeyRecord> key = pint->hashByName(sig.algorithm) ? pint->findKey(name, &response) : nullptr;
    if (!key) return false;

    Pkcs10Data request;
    if (!SignPkcs10Request(key->cryptHandle.get(), sig.algorithm._mstr(), sig.data, request, response)) {
        SysMessage(kError, L"SignPKCS10 failed, %s", response.getErrorText());
        return false;
    }
    if (sig.reverseBytes) request.reverse();
    response.setBinary(kSignatureItem, request.data(), request.size());
    return true;
}

/// Verifies the signature of the caller's data followed by `keyBlob`; with `sign`, one that it makes and answers.
bool KeyVault::verifySignature(const KeyRecord& key, ByteView keyBlob, const SignatureData& sig, PropertyBag& response,
                               bool sign) {
    const KeyHashParams* hash = pint->hashByName(sig.algorithm);
    SecretBytes digest;
    if (!hash || !hashOf(*hash, {sig.data, keyBlob}, digest)) return false;

    const BCRYPT_KEY_HANDLE handle = key.cryptHandle.get();
    Bytes made;
    if (sign && !ntOk(KV_SignHash(*hash, handle, /*asymmetric=*/true, digest, made), "KV_SignHash")) return false;
    if (!ntOk(verifyHash(*hash, handle, digest, sign ? made : sig.signature), "BCryptVerifySignature")) return false;
    if (sign) response.setBinary(kSignatureItem, made.data(), made.size());
    return true;
}

bool KeyVault::getPublic(KeyName& name, const SignatureData& sig, PropertyBag& response, SecretBytes& out) {
    const Ref<KeyRecord> key = exportKeyBlob(name, response, out, kOperationalKey, kAsymmetric);
    if (!key) return false;
    return sig.data.empty() || verifySignature(*key, out, sig, response, /*sign=*/true) || logFailure(L"getPublic");
}

bool KeyVault::putPublic(KeyName& name, const SignatureData& sig, PropertyBag& response, ByteView data) {
    if (data.empty()) return refuse(response, L"putPublic: no key data provided");
    const Bytes blob = toRsaPublicBlob(data);
    if (blob.empty()) return refuse(response, L"bad data size");

    UniqueCngKey handle = importKeyPair(pint->rsa(), BCRYPT_RSAPUBLIC_BLOB, blob);
    ULONG bits = 0;
    if (!handle || !ntOk(getNumberProperty(handle.get(), BCRYPT_KEY_STRENGTH, bits), "BCryptGetProperty")) return false;

    const auto key = newKey(kOperationalKey, kAsymmetric, bits, /*persist=*/false, std::move(handle));
    key->props.addBool(L"synthetic", true);
    if (!verifySignature(*key, data, sig, response, /*sign=*/false)) return logFailure(L"putPublic");
    return addGeneration(name, key, response);
}

}  // namespace CORE
