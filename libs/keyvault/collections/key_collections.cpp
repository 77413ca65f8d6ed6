#include "libs/keyvault/collections/key_collections.h"

#include <shlwapi.h>

#include <algorithm>

#include "libs/keyvault/common/failures.h"

namespace CORE {
namespace {

constexpr wchar_t kCollectionRootKey[] = L"collection";

}  // namespace

constinit ProcessWide<KeyCollectionsState> g_keyCollections;

KeyCollections::KeyCollections(corecritsec& vaultLock) : KeyVault{vaultLock, L"_KeyColl"}, vaultLock_{vaultLock} {
    SysMessage(kDebug, L"KeyCollections class created, load keys");
}

KeyCollections::~KeyCollections() {
    SysMessage(kDebug, L"KeyCollections class deleted");
}

Ref<KeyCollections> KeyCollections::open(corecritsec& vaultLock) {
    auto set = makeRef<KeyCollections>(vaultLock);
    Opening outcome = set->openStore();
    if (outcome == Opening::MasterLost) {
        SysMessage(kInfo, L"KeyCollections: master reload failed, clear data");
        set->clearData();
        set = makeRef<KeyCollections>(vaultLock);
        outcome = set->openStore();
    }
    if (outcome != Opening::Done) return nullptr;

    set->reopenCollections();
    SysMessage(kInfo, L"KeyCollections class created ok, key coll count=%u",
               static_cast<unsigned>(set->collections_.size()));
    return set;
}

KeyCollections::Opening KeyCollections::openStore() {
    if (!init(/*withLegacy=*/false)) return Opening::Failed;
    DWORD disposition = 0;
    collectionRoot_ = getRegistryKey(pint->moduleKey(), kCollectionRootKey, pint->securityAttributes(), &disposition);
    if (!collectionRoot_) return Opening::Failed;

    KeyName master{.name = kCollectionsMasterKey, .gen = 1};
    if (disposition != REG_CREATED_NEW_KEY) return pint->findKey(master, nullptr) ? Opening::Done : Opening::MasterLost;

    SysMessage(kInfo, L"KeyVault created regkey for KeyCollection's");
    PropertyBag unused;
    addMaster(master, unused);
    return Opening::Done;
}

void KeyCollections::clearData() {
    collectionRoot_.reset();
    errorOk(SHDeleteKeyW(pint->moduleKey(), kCollectionRootKey), "SHDeleteKeyW");
    errorOk(SHDeleteKeyW(pint->moduleKey(), wstr{pint->treeNumber()}), "SHDeleteKeyW");
}

void KeyCollections::reopenCollections() {
    for (const wstr& name : subkeysOf(collectionRoot())) {
        const auto collection = makeRef<KeyCollection>(Ref<KeyCollections>::share(this), name);
        if (!collection->reopen()) {
            SysMessage(kError, L"Failed to load KeyCollection '%s' at startup", name);
            continue;
        }
        collections_.push_back(collection);
        SysMessage(kInfo, L"KeyCollection '%s' loaded at startup, keycount=%u", name,
                   static_cast<unsigned>(collection->keyCount()));
    }
}

Ref<KeyCollection> KeyCollections::find(const wstr& name) const {
    const coresync lock{g_keyCollections->lock};
    const auto found = std::ranges::find(collections_, name.view(), [](auto& one) { return one->name().view(); });
    return found != collections_.end() ? *found : nullptr;
}

std::vector<Ref<KeyCollection>> KeyCollections::all() const {
    const coresync lock{g_keyCollections->lock};
    return collections_;
}

/// Neither the registry nor the key table tells names apart by case.
bool KeyCollections::isFreeName(const wstr& name) const {
    return isStorableName(name) &&
           std::ranges::none_of(collections_, [&](auto& one) { return one->name().equalsi(name); });
}

bool KeyCollections::addCollection(const CollectionSettings& settings, bool openExisting, PropertyBag& response) {
    const wstr& name = settings.collectionName;
    const coresync lock{g_keyCollections->lock};
    if (const Ref<KeyCollection> existing = find(name)) {
        if (!openExisting) return refuse(response, wstr{L"Collection already loaded: "} + name);
        if (existing->keyLength() == settings.keylength) return true;
        if (!removeCollection(name, response)) {
            return refuseAndLog(response, wstr{L"Failed to re-initialize collection: "} + name);
        }
    }
    if (!isFreeName(name)) return refuse(response, L"collectionName is invalid");

    const auto collection = makeRef<KeyCollection>(Ref<KeyCollections>::share(this), name);
    if (!collection->init(settings, response)) {
        const wstr error = response.getErrorText(wstr{L"Failed to initialize collection: "} + name);
        SysMessage(kInfo, L"%s", error);
        return refuse(response, error);
    }
    collections_.push_back(collection);
    SysMessage(kInfo, L"KeyCollection added: %s, keyLength=%u", name, settings.keylength);
    return true;
}

bool KeyCollections::removeCollection(const wstr& name, PropertyBag& response) {
    const coresync lock{g_keyCollections->lock};
    const Ref<KeyCollection> collection = find(name);
    if (!collection) return refuse(response, L"collection does not exist");
    if (const LSTATUS error = SHDeleteKeyW(collectionRoot(), name);
        error != ERROR_FILE_NOT_FOUND && !errorOk(error, "SHDeleteKeyW")) {
        return refuseAndLog(response, L"Failed to remove collection");
    }
    collection->stop();
    collection->removeKeys();
    std::erase(collections_, collection);
    SysMessage(kInfo, L"KeyCollection removed %s", name);
    return true;
}

void KeyCollections::shutdown() {
    const coresync lock{g_keyCollections->lock};
    SysMessage(kDebug, L"KeyCollections class got shutdown");
    for (const Ref<KeyCollection>& collection : std::exchange(collections_, {})) collection->stop();
}

}  // namespace CORE
