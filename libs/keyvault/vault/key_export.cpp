// The operations that hand keys out.
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/vault/key_vault.h"

namespace CORE {
namespace {

/// RSA cannot wrap a set of keys, so it wraps an AES key of about its own strength, which goes into the header.
UniqueCngKey makeEphemeralKey(KeyVaultImplementation& store, const KeyRecord& recipient, PropertyBag& header) {
    const uint32_t bits = recipient.keyLength();
    UniqueCngKey key = generateSymmetricKey(store.aes(), bits < 2048 ? 16 : bits < 3072 ? 24 : 32);
    SecretBytes blob;
    if (!key || !ntOk(KV_ExportKey(key.get(), BCRYPT_KEY_DATA_BLOB, blob), "KV_ExportKey") ||
        !store.encrypt(recipient.cryptHandle.get(), /*asymmetric=*/true, blob, {}, blob)) {
        return {};
    }
    header.addBinary(L"EPHEMERAL-KEY", blob.data(), blob.size());
    header.addBool(L"EPHEMERAL-NEWFORMAT", true);
    return key;
}

/// None when the name has gone meanwhile.
std::vector<uint32_t> generationsToExport(KeyVaultImplementation& store, const KeyName& name, bool all) {
    const coresync lock{store.owner()};
    std::vector<uint32_t> numbers;
    if (const auto found = store.keyTable().find(name.name); found != store.keyTable().end()) {
        for (const auto& [generation, loaded] : found->second.generations) {
            if (all || generation == name.gen) numbers.push_back(generation);
        }
    }
    return numbers;
}

bool appendRecord(KeyVaultImplementation& store, const KeyRecord& key, SecretBytes& payload) {
    SecretBytes record;
    if (!store.createKeyBlob(key, /*registry=*/false, record)) return logFailure(L"createKeyBlob");
    const size_t end = payload.size();
    payload.resize(end + sizeof(uint32_t) + record.size());
    ByteWriter out{ByteSpan{payload}.subspan(end)};
    out.littleEndian<uint32_t>(sizeOf(record));
    out.put(record);
    return true;
}

}  // namespace

bool KeyVault::getKeyRaw(KeyName& name, PropertyBag& response, SecretBytes& out) {
    return static_cast<bool>(exportKeyBlob(name, response, out, kOperationalKey, kSymmetric));
}

bool KeyVault::exportKey(KeyName& name, const wchar_t* type, KeyName& encipher, const PropertyBag& transform,
                         PropertyBag& response, SecretBytes& out) {
    if (!pint->findKey(name, &response)) return false;
    const Ref<KeyRecord> recipient = pint->findKey(encipher, &response);
    if (!recipient) return false;

    PropertyBag header;
    header.add(L"encipherName", encipher.name);
    header.addInt64(L"encipherGen", encipher.gen);
    header.addBag(L"transform", transform, /*copy=*/false);
    UniqueCngKey ephemeral;
    if (recipient->isKeyPair()) {
        ephemeral = makeEphemeralKey(*pint, *recipient, header);
        if (!ephemeral) return false;
    }

    const auto generations = generationsToExport(*pint, name, /*all=*/std::wstring_view{type} == kMasterKey);
    if (generations.empty()) return refuse(response, L"The key has been removed");
    SecretBytes payload;
    for (const uint32_t generation : generations) {
        KeyName wanted{.name = name.name, .gen = generation};
        const Ref<KeyRecord> key = pint->findKey(wanted, &response);
        if (!key) return false;
        if (key->type().view() != type) return refuse(response, L"the key is of wrong type");
        if (!appendRecord(*pint, *key, payload)) return false;
    }

    const BCRYPT_KEY_HANDLE wrapper = ephemeral ? ephemeral.get() : recipient->cryptHandle.get();
    if (!pint->encrypt(wrapper, /*asymmetric=*/false, payload, transform, payload)) return logFailure(L"encrypt");
    const auto count = static_cast<uint32_t>(generations.size());
    out = secretCopy(mblobHeaderSet(header, count));
    out.insert(out.end(), payload.begin(), payload.end());
    response.setInt64(L"count", count);
    return true;
}

}  // namespace CORE
