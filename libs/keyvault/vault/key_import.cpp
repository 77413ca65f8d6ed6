// The operations that take keys in. An import reads, checks and seals every record before it changes anything.
#include <algorithm>
#include <set>

#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/vault/key_vault.h"
#include "libs/keyvault/vault/new_key.h"

namespace CORE {
namespace {

struct Arrival {
    KeyName name;
    Ref<KeyRecord> key;
    SecretBytes sealed;  ///< the registry record
};

using NameSet = std::set<wstr, wstr::LessNoCase>;

bool isAcceptable(const Arrival& arrival, const wchar_t* type, PropertyBag& response) {
    const KeyName& name = arrival.name;
    if (!isStorableName(name.name) || name.name.find(L'#') != wstr::npos || name.gen == 0) {
        return refuse(response, wstr::printf(L"'%s' - invalid keyname", name.format().c_str()));
    }
    if (arrival.key->type().view() == type) return true;
    SysMessage(kError, L"KeyVault import loadBlob: key %s exists but is of a different type", name.format());
    return false;
}

bool readArrivals(KeyVaultImplementation& store, ByteView payload, uint32_t count, const wchar_t* type,
                  std::vector<Arrival>& arrivals, PropertyBag& response) {
    ByteReader in{payload};
    while (arrivals.size() < count) {
        const auto size = in.littleEndian<uint32_t>();
        if (in.failed()) return logFailure(L"KeyVault blob size field invalid");
        const ByteView record = in.take(size);
        if (in.failed()) return logFailure(L"KeyVault blob size invalid");

        const Ref<KeyRecord> key = store.loadExportRecord(record);
        if (!key || !isAcceptable(arrivals.emplace_back(Arrival{key->keyName(), key}), type, response)) {
            return logFailure(L"loadBlob");
        }
    }
    return true;
}

bool skip(const KeyName& name) {
    SysMessage(kDebug, L"KeyVault import: skip already existing key %s", name.format());
    return true;
}

/// Makes the registry record, under the key's own enciphering key or else under the root key, which has no room for
/// a pair longer than 1024 bits: such a pair is refused. The enciphering key must be here, and must stay.
bool seal(KeyVaultImplementation& store, Arrival& arrival, const NameSet& replaced) {
    const auto encipher = arrival.key->encipherKey();
    if (encipher && replaced.contains(encipher->name)) return logFailure(L"addPersist");
    if (!store.createKeyBlob(*arrival.key, /*registry=*/true, arrival.sealed)) {
        logFailure(L"createKeyBlob");
        return logFailure(L"addPersist");
    }
    return true;
}

bool removeForImport(KeyVault& vault, const wstr& name) {
    if (!vault.pint->keyTable().contains(name)) return true;
    SysMessage(kDebug, L"KeyVault remove key %s on import", name);
    if (PropertyBag result; vault.remove(name, result, /*checkDependents=*/false)) return true;
    SysMessage(kError, L"KeyVault import loadBlob: key %s exists and cannot be deleted", name);
    return false;
}

bool enter(KeyVaultImplementation& store, Arrival& arrival) {
    if (!store.writeRecord(arrival.name, arrival.sealed)) return logFailure(L"addPersist");
    arrival.key->stored = true;
    store.insertKey(arrival.name, arrival.key);
    return true;
}

}  // namespace

bool KeyVault::putKeyRaw(KeyName& name, KeyName& encipher, bool persist, PropertyBag& response, ByteView data) {
    if (data.empty()) return refuse(response, L"no data provided");
    if (data.size() < kKeyDataHeaderSize) return refuse(response, L"bad data size");

    UniqueCngKey handle = importSymmetricKey(pint->aes(), data);
    ULONG bits = 0;
    if (!handle || !ntOk(getNumberProperty(handle.get(), BCRYPT_KEY_LENGTH, bits), "BCryptGetProperty")) return false;
    return addUnderMaster(name, encipher, newKey(kOperationalKey, kSymmetric, bits, persist, std::move(handle)),
                          response);
}

bool KeyVault::importKey(const wchar_t* type, const PropertyBag& request, PropertyBag& response, ByteView data) {
    ExportBlob blob;
    SecretBytes payload;
    if (!pint->mblobHeaderGet(data, blob, payload, response)) return logFailure(L"mblobHeaderGet");
    std::vector<Arrival> arrivals;
    if (!readArrivals(*pint, payload, blob.recordCount, type, arrivals, response)) return false;

    const coresync lock{owner()};
    const auto isTaken = [this](Arrival& arrival) {
        return !pint->findKeyForAdd(arrival.name, nullptr) && skip(arrival.name);
    };
    NameSet replaced;
    if (request.getBool(L"allowOverwrite", false)) {
        for (const Arrival& arrival : arrivals) replaced.insert(arrival.name.name);
    } else {
        std::erase_if(arrivals, isTaken);
    }
    if (!std::ranges::all_of(arrivals, [&](Arrival& arrival) { return seal(*pint, arrival, replaced); })) return false;
    if (!std::ranges::all_of(replaced, [&](const wstr& name) { return removeForImport(*this, name); })) return false;

    int count = 0;
    for (Arrival& arrival : arrivals) {
        if (isTaken(arrival)) continue;  // the blob has it twice
        if (!enter(*pint, arrival)) return false;
        response.setInt(L"count", ++count);
    }
    return true;
}

}  // namespace CORE
