#include "libs/keyvault/collections/collection_operations.h"

#include <algorithm>

#include "libs/keyvault/collections/key_collections.h"
#include "libs/keyvault/common/failures.h"

namespace CORE {
namespace {

constexpr wchar_t kNameItem[] = L"collectionName";

bool refuseMissing(PropertyBag& response, const wchar_t* item) {
    return refuse(response, wstr::printf(L"%s is missing", item));
}

bool refuseInvalid(PropertyBag& response, const wchar_t* item) {
    return refuse(response, wstr::printf(L"%s is invalid", item));
}

bool checkName(const wstr& name, PropertyBag& response) {
    if (name.empty()) return refuseMissing(response, kNameItem);
    return name.find(kNameItem) == wstr::npos || refuseInvalid(response, kNameItem);
}

bool listKeys(KeyCollections& set, const PropertyBag& request, PropertyBag& response) {
    return set.list({}, request, response);
}

bool listCollection(KeyCollections& set, const PropertyBag& request, PropertyBag& response) {
    const wstr name = request.get(kNameItem, L"");
    if (name.empty()) {
        for (const Ref<KeyCollection>& collection : set.all()) collection->list(response);
        return true;
    }
    const Ref<KeyCollection> collection = set.find(name);
    if (collection) collection->list(response);
    return static_cast<bool>(collection);
}

bool addCollection(KeyCollections& set, const PropertyBag& request, PropertyBag& response) {
    CollectionSettings settings;
    KV_GetCollectionSettings(settings, request);
    settings.managed = settings.persistent = true;
    if (!checkName(settings.collectionName, response)) return false;
    if (settings.maxKeycount == 0 || settings.maxKeycount < settings.minKeycount) {
        return refuseInvalid(response, L"collectionMaxKeycount");
    }
    if (settings.keylength == 0) return refuseMissing(response, L"collectionKeylength");

    if (!set.addCollection(settings, request.getBool(L"collectionOpenExisting", true), response)) return false;
    putCollectionSettings(settings, response);
    return true;
}

bool removeCollection(KeyCollections& set, const PropertyBag& request, PropertyBag& response) {
    const wstr name = request.get(kNameItem, L"");
    return checkName(name, response) && set.removeCollection(name, response);
}

bool popCollectionKey(KeyCollections& set, const PropertyBag& request, PropertyBag& response) {
    const wstr keyText = request.get(L"name", L"");
    const wstr name = request.get(kNameItem, L"");
    if (keyText.empty()) return refuseMissing(response, L"name");
    // Read as every later request will read it, or the key could never be found again.
    KeyName key;
    if (!checkName(name, response) || !key.parse(keyText, /*allowNamespace=*/false, /*allowEmpty=*/false, &response)) {
        return false;
    }
    const Ref<KeyCollection> collection = set.find(name);
    if (!collection) return refuse(response, L"collection does not exist");
    return collection->popKey(key.name, request.getInt(L"opTimeoutMs", 0), response);
}

bool clear(KeyCollections& set, const PropertyBag& /*request*/, PropertyBag& response) {
    const coresync lock{g_keyCollections->lock};
    bool cleared = true;
    for (const Ref<KeyCollection>& collection : set.all())
        cleared &= set.removeCollection(collection->name(), response);
    return cleared;
}

struct CollectionOperation {
    const wchar_t* name;
    bool (*run)(KeyCollections& set, const PropertyBag& request, PropertyBag& response);
};

constexpr CollectionOperation kOperations[] = {
    {L"listKeys", listKeys},
    {L"listCollection", listCollection},
    {L"addCollection", addCollection},
    {L"removeCollection", removeCollection},
    {L"popCollectionKey", popCollectionKey},
    {L"clear", clear},
};

Ref<KeyCollections> openedCollections(corecritsec& vaultLock) {
    const coresync lock{g_keyCollections->lock};
    Ref<KeyCollections>& instance = g_keyCollections->KeyCollectionsInstance;
    if (!instance) instance = KeyCollections::open(vaultLock);
    return instance;
}

}  // namespace

bool KeyCollectionsRequest(const wstr& operation, const PropertyBag& request, PropertyBag& response,
                           corecritsec& vaultLock) {
    const Ref<KeyCollections> set = openedCollections(vaultLock);
    if (!set) {
        logFailure(L"KeyCollections failed initiate");
        return refuse(response, L"Cannot initiate the KeyCollections class");
    }
    const auto* found = std::ranges::find_if(kOperations, [&](auto& known) { return operation.equalsi(known.name); });
    if (found != std::end(kOperations)) return found->run(*set, request, response);
    response.setError(ERROR_CALL_NOT_IMPLEMENTED, nullptr);
    return false;
}

void KeyCollectionsShutdown() {
    const coresync lock{g_keyCollections->lock};
    if (const Ref<KeyCollections> set = std::exchange(g_keyCollections->KeyCollectionsInstance, nullptr))
        set->shutdown();
}

}  // namespace CORE
