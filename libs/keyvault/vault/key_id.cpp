// Key identifiers: the SHA-1 of something that only a holder of the key can compute.
#include "libs/keyvault/common/base64.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/vault/derived_keys.h"
#include "libs/keyvault/vault/key_vault.h"
#include "libs/keyvault/vault/vault_settings.h"

namespace CORE {
namespace {

constexpr size_t kMinIdSalt = 12;
constexpr int kContextIdIterations = 2048;

ALG_ID idHashFor(const KeyRecord& key) {
    const uint32_t bits = key.keyLength();
    if (key.isKeyPair()) return bits < 3072 ? CALG_SHA_256 : bits == 3072 ? CALG_SHA_384 : CALG_SHA_512;
    return bits < 192 ? CALG_SHA_256 : bits < 256 ? CALG_SHA_384 : CALG_SHA_512;
}

/// The text and the salt, enciphered with a key derived from the context and with the salt as initialisation vector.
bool contextProof(KeyVault& vault, KeyName& name, uint32_t bits, ByteView text, ByteView salt, PropertyBag& response,
                  SecretBytes& proof) {
    const KeyHashParams* hash = vault.pint->hashByIndex(bits < 192   ? HashIndex::HmacSha256
                                                        : bits < 256 ? HashIndex::HmacSha384
                                                                     : HashIndex::HmacSha512);
    SecretBytes derivationSalt;
    if (!hash || !readIdSalt(derivationSalt, response)) return false;

    PropertyBag transform;
    transform.addBinary(L"KP_IV", salt.data(), salt.size());
    PropertyBag request;
    request.add(L"hashAlgorithm", hash->pad.pszAlgId);
    request.addInt(L"iterations", kContextIdIterations);
    request.addBinary(L"saltBytes", derivationSalt.data(), derivationSalt.size());
    request.addBag(L"transform", transform, /*copy=*/false);

    Bytes plain{text.begin(), text.end()};
    plain.insert(plain.end(), salt.begin(), salt.end());
    if (!encipherWithDerivedKey(name, request, response, plain, proof, &vault)) {
        SysMessage(kError, L"KeyVault id encipherWithDerivedKey FAILED");
        return false;
    }
    response.remove(L"gen");
    response.remove(L"salt");
    return true;
}

}  // namespace

bool KeyVault::id(KeyName& name, const PropertyBag& request, PropertyBag& response) {
    const Ref<KeyRecord> key = pint->findKey(name, &response);
    if (!key) return false;
    const ByteView salt = bytesIn(request, L"salt");
    if (salt.size() < kMinIdSalt) return refuse(response, L"id salt parameter is missing or too small");

    // Without the namespace, so that a shared key has the identifier that its owner computes.
    const mstr label = KeyName{.name = name.name, .gen = name.gen}.format()._mstr();
    const ByteView text = byteView(label.c_str(), label.length());

    SecretBytes proof;
    const wstr type = key->type();
    if (type.view() == kMasterKey || (type.view() == kOperationalKey && !key->props.getBool(L"synthetic", false))) {
        if (!_KV_CAPI_BuildHashForId(!key->isKeyPair(), key->cryptHandle.get(), key->keyLength(), idHashFor(*key), text,
                                     salt, proof)) {
            return false;
        }
    } else if (type.view() == kOperationalContext) {
        if (!contextProof(*this, name, key->keyLength(), text, salt, response, proof)) return false;
    } else {
        return refuse(response, L"bad keytype for id cmd");
    }

    const KeyHashParams* sha1 = pint->hashByIndex(HashIndex::Sha1);
    SecretBytes digest;
    if (!sha1 || !hashOf(*sha1, {proof}, digest)) return false;
    response.set(L"id", toBase64(digest));
    return true;
}

}  // namespace CORE
