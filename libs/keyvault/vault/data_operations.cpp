// The operations that encipher and keep a caller's data.
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/vault/key_vault.h"
#include "libs/keyvault/vault/new_key.h"

namespace CORE {
namespace {

bool encryptWith(const KeyRecord& key, ByteView data, const PropertyBag& transform, SecretBytes& out) {
    return KeyVaultImplementation::encrypt(key.cryptHandle.get(), key.isKeyPair(), data, transform, out) ||
           logFailure(L"encrypt");
}

}  // namespace

bool KeyVault::encipher(KeyName& name, const PropertyBag& request, PropertyBag& response, ByteView data,
                        SecretBytes& out) {
    if (data.empty()) return logFailure(L"no binary data to encipher");
    const Ref<KeyRecord> key = pint->findKey(name, &response);
    if (!key) return false;

    const int64_t extraBytes = request.getInt64(L"extraBytes", 0);
    if (extraBytes < 0 || extraBytes > std::ssize(data)) return refuse(response, L"bad extraBytes");
    if (!encryptWith(*key, data.first(data.size() - extraBytes), request.getBag(L"transform"), out)) return false;
    response.setInt64(L"gen", name.gen);
    return true;
}

bool KeyVault::decipher(KeyName& name, const PropertyBag& request, PropertyBag& response, ByteView data,
                        SecretBytes& out) {
    if (data.empty()) return true;
    const Ref<KeyRecord> key = pint->findKey(name, &response);
    if (!key) return false;
    return pint->decrypt(key->cryptHandle.get(), key->isKeyPair(), data, request.getBag(L"transform"), out) ||
           logFailure(L"decrypt");
}

bool KeyVault::putData(KeyName& name, KeyName& encipher, const PropertyBag& transform, PropertyBag& response,
                       ByteView data) {
    if (data.empty()) return refuse(response, L"no data provided");
    const coresync lock{owner()};
    if (!findKeyOfType(encipher, kOperationalKey, response)) return false;

    const auto record = newKey(kApplicationData, nullptr, 0, /*persist=*/true);
    if (transform.size() != 0) record->props.addBag(L"transform", transform, /*copy=*/true);
    record->props.addInt64(L"sizeOfData", std::ssize(data));
    record->setEncipherKey(encipher);
    record->blobData = secretCopy(data);
    return addGeneration(name, record, response);
}

bool KeyVault::getData(KeyName& name, bool decipher, PropertyBag& response, SecretBytes& out) {
    const Ref<KeyRecord> record = findKeyOfType(name, kApplicationData, response);
    if (!record) return false;
    if (decipher) {
        out = record->blobData;
        return true;
    }
    KeyName encipher = record->encipherKey().value_or(KeyName{});
    const Ref<KeyRecord> key = pint->findKey(encipher, &response);
    return key && encryptWith(*key, record->blobData, record->transform(), out);
}

}  // namespace CORE
