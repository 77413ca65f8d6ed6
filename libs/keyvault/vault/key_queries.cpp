// The operations that tell about keys.
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/vault/key_vault.h"

namespace CORE {
namespace {

/// Items that no record of this version has, but one from another writer may.
constexpr const wchar_t* kPrivateItems[] = {L"cryptHandle", L"blobData", L"publisher_keydata"};

struct NameList {
    wstr names;
    uint32_t count = 0;

    void add(const wstr& name, const KeyEntry& entry) {
        for (const auto& [generation, loaded] : entry.generations) {
            if (count++ != 0) names << L", ";
            names << name << L'#' << generation;
        }
    }

    void report(PropertyBag& response, const wchar_t* namesItem, const wchar_t* countItem, bool evenEmpty) const {
        if (evenEmpty || !names.empty()) response.set(namesItem, names);
        response.setInt64(countItem, count);
    }
};

}  // namespace

bool KeyVault::exist(KeyName& name, PropertyBag& response) {
    if (!pint->findKey(name, &response)) return false;
    response.setInt64(L"gen", name.gen);
    return true;
}

bool KeyVault::info(KeyName& name, PropertyBag& response) {
    const Ref<KeyRecord> key = pint->findKey(name, &response);
    if (!key) return false;
    response.merge(&key->props, /*overwrite=*/true, /*copyBags=*/true);
    for (const wchar_t* item : kPrivateItems) response.remove(item, /*all=*/true);
    return true;
}

bool KeyVault::list(const KeyName& filter, const PropertyBag& request, PropertyBag& response) {
    const bool everything = filter.name.empty();
    const bool byKind = everything && request.getBool(L"ex", false);
    NameList local, legacy, shared;

    if (!filter.isShared()) {
        const coresync lock{owner()};
        for (const auto& [name, entry] : pint->keyTable()) {
            if (everything || name.equalsi(filter.name)) (byKind && entry.capiKey ? legacy : local).add(name, entry);
        }
    }
    if (KeySharing* sharing = pint->sharing(); sharing && (everything || filter.isShared())) {
        NameList& to = byKind ? shared : local;
        to.count += sharing->listShared(filter, to.names);
    }

    if (!byKind) {
        local.report(response, L"names", L"count", /*evenEmpty=*/true);
        return true;
    }
    local.report(response, L"namesCNG", L"countCNG", /*evenEmpty=*/false);
    shared.report(response, L"namesShared", L"countShared", /*evenEmpty=*/false);
    legacy.report(response, L"namesInCapi", L"countInCapi", /*evenEmpty=*/false);
    return true;
}

Ref<KeyRecord> KeyVault::exportKeyBlob(KeyName& name, PropertyBag& response, SecretBytes& out, const wchar_t* type,
                                       const wchar_t* subType) {
    const Ref<KeyRecord> key = findKeyOfType(name, type, response);
    if (!key) return nullptr;
    if (subType && key->subType().view() != subType) {
        refuse(response, L"key exists but is of wrong subtype");
        return nullptr;
    }
    const wchar_t* const blobType = key->isKeyPair() ? kCapiPublicBlob : BCRYPT_KEY_DATA_BLOB;
    return ntOk(KV_ExportKey(key->cryptHandle.get(), blobType, out), "KV_ExportKey") ? key : nullptr;
}

}  // namespace CORE
