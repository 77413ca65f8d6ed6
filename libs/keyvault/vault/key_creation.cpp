// The operations that make keys.
#include <algorithm>

#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/vault/key_vault.h"
#include "libs/keyvault/vault/new_key.h"

namespace CORE {
namespace {

constexpr uint32_t kMasterKeyBits = 256;

bool isPairLength(uint32_t bits) {
    return bits == 1024 || bits == 2048 || bits == 3072;
}

wstr withGeneration(const KeyName& name) {
    return wstr{name.name} << L'#' << name.gen;
}

}  // namespace

KeyVault::KeyVault(coresyncObject& owner, const wchar_t* moduleSuffix)
    : pint{std::make_unique<KeyVaultImplementation>(owner, moduleSuffix)} {}

Ref<KeyRecord> KeyVault::findKeyOfType(KeyName& name, const wchar_t* type, PropertyBag& response) {
    Ref<KeyRecord> key = pint->findKey(name, &response);
    if (key && type && key->type().view() != type) {
        refuse(response, L"key exists but is of wrong type");
        return nullptr;
    }
    return key;
}

/// Chooses the generation, names the key after it, stores it if it is to persist, and enters it.
bool KeyVault::addGeneration(KeyName& name, Ref<KeyRecord> key, PropertyBag& response) {
    if (key->persist() && !isStorableName(name.name)) {
        return refuse(response, wstr::printf(L"'%s' - invalid keyname", name.name.c_str()));
    }
    const coresync lock{owner()};
    if (!pint->findKeyForAdd(name, &response)) return false;
    key->props.setFirst(L"generation", wstr{name.gen});
    key->props.setFirst(L"name", name.name);
    if (key->persist() && !pint->addPersist(name, *key)) return logFailure(L"addPersist");
    pint->insertKey(name, std::move(key));
    response.setInt64(L"gen", name.gen);
    return true;
}

/// The lock keeps the master key from being removed before its dependent is there to be seen.
bool KeyVault::addUnderMaster(KeyName& name, KeyName& master, Ref<KeyRecord> key, PropertyBag& response) {
    const coresync lock{owner()};
    if (!findKeyOfType(master, kMasterKey, response)) return false;
    if (key->persist()) key->setEncipherKey(master);
    return addGeneration(name, std::move(key), response);
}

bool KeyVault::addMaster(KeyName& name, PropertyBag& response) {
    UniqueCngKey handle = generateSymmetricKey(pint->aes(), kMasterKeyBits / 8);
    return handle &&
           addGeneration(name, newKey(kMasterKey, kSymmetric, kMasterKeyBits, true, std::move(handle)), response);
}

bool KeyVault::addContext(uint32_t bits, KeyName& name, PropertyBag& response) {
    if (!isAesLength(bits)) return refuse(response, L"bad session key length");
    const auto context = newKey(kOperationalContext, nullptr, bits, /*persist=*/true);
    context->blobData.resize(bits / 8);
    return ntOk(fillRandom(context->blobData), "BCryptGenRandom") && addGeneration(name, context, response);
}

bool KeyVault::addKey(bool keyPair, uint32_t length, KeyName& name, KeyName& encipher, bool persist,
                      PropertyBag& response, bool checkLength) {
    if (checkLength && keyPair && !isPairLength(length)) return refuse(response, L"bad keypair length");
    if (checkLength && !keyPair && !isAesLength(length)) return refuse(response, L"bad session key length");

    UniqueCngKey handle = keyPair ? generateKeyPair(pint->rsa(), length)
                                  : generateSymmetricKey(pint->aes(), (isAesLength(length) ? length : 192) / 8);
    if (!handle) return false;
    const auto key = newKey(kOperationalKey, keyPair ? kAsymmetric : kSymmetric, length, persist, std::move(handle));
    return persist ? addUnderMaster(name, encipher, key, response) : addGeneration(name, key, response);
}

bool KeyVault::deriveKey(KeyName& name, KeyName& fromKey, KeyName& context, PropertyBag& response) {
    const Ref<KeyRecord> master = findKeyOfType(fromKey, kMasterKey, response);
    const Ref<KeyRecord> source = master ? findKeyOfType(context, kOperationalContext, response) : nullptr;
    if (!source) return false;
    const uint32_t bits = source->keyLength();
    if (!isAesLength(bits)) return refuse(response, L"bad session key length");

    // Other holders derive the same key only from the reversed master key and half of the name's bytes.
    SecretBytes masterBlob;
    if (!ntOk(KV_ExportKey(master->cryptHandle.get(), BCRYPT_KEY_DATA_BLOB, masterBlob), "KV_ExportKey")) return false;
    const ByteSpan masterBytes = ByteSpan{masterBlob}.subspan(kKeyDataHeaderSize);
    std::ranges::reverse(masterBytes);
    const wstr label = withGeneration(name);

    const KeyHashParams* sha256 = pint->hashByIndex(HashIndex::Sha256);
    SecretBytes digest;
    if (!sha256 || !hashOf(*sha256, {masterBytes, source->blobData, byteView(label.c_str(), label.length())}, digest)) {
        return false;
    }
    UniqueCngKey handle = importSymmetricKey(pint->aes(), keyDataBlobOf(ByteView{digest}.first(bits / 8)));
    if (!handle) return false;

    const auto key = newKey(kOperationalKey, kSymmetric, bits, /*persist=*/false, std::move(handle));
    key->props.set(L"DerivedFromKey", withGeneration(fromKey));
    key->props.set(L"DerivedFromContext", withGeneration(context));
    return addGeneration(name, key, response);
}

}  // namespace CORE
