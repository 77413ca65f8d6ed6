// A collection's settings, and how it starts and ends.
#include "libs/keyvault/collections/key_collection.h"

#include <relaymesh/product.h>

#include <algorithm>

#include "libs/keyvault/collections/key_collections.h"
#include "libs/keyvault/common/failures.h"

namespace CORE {
namespace {

constexpr wchar_t kSettingsValue[] = L"Tag";
constexpr uint32_t kMaxIntervalMs = 10'000;
constexpr uint32_t kMaxKeycount = 100;

uint32_t readLimit(const wchar_t* name, const wchar_t* fallback) {
    return wstr::readRegistry(productRegPath() + L'\\' + kStoreRootKey + L"\\Settings\\" + name, fallback).toUInt();
}

/// The n of a key called "<collection>_n".
std::optional<uint32_t> numberWithin(const wstr& collection, const wstr& keyName) {
    const size_t mark = keyName.findr(L'_');
    if (mark == wstr::npos || !keyName.left(mark).equalsi(collection)) return std::nullopt;
    const wstr digits = keyName.substr(mark + 1);
    if (digits.empty() || digits.find_first_not_of(L"0123456789") != wstr::npos) return std::nullopt;
    return digits.toUInt();
}

}  // namespace

void putCollectionSettings(const CollectionSettings& settings, PropertyBag& bag) {
    bag.set(L"collectionName", settings.collectionName);
    bag.setInt(L"collectionMinKeycount", static_cast<int>(settings.minKeycount));
    bag.setInt(L"collectionMaxKeycount", static_cast<int>(settings.maxKeycount));
    bag.setInt(L"collectionKeylength", static_cast<int>(settings.keylength));
    bag.setBool(L"collectionManaged", settings.managed);
    bag.setBool(L"collectionPersistent", settings.persistent);
}

KeyCollection::KeyCollection(Ref<KeyCollections> owner, wstr name) : owner_{std::move(owner)}, name_{std::move(name)} {}

KeyCollection::~KeyCollection() {
    SysMessage(kDebug, L"KeyCollection class deleted: %s", name_);
}

bool KeyCollection::init(const CollectionSettings& requested, PropertyBag& response) {
    return start(requested, /*isNew=*/true, response);
}

bool KeyCollection::reopen() {
    PropertyBag tag, unused;
    if (!readSettings(tag)) {
        SysMessage(kError, L"Failed to get peristed infor for coll %s", name_);
        return false;
    }
    CollectionSettings stored;
    KV_GetCollectionSettings(stored, tag);
    return start(stored, /*isNew=*/false, unused);
}

bool KeyCollection::start(const CollectionSettings& requested, bool isNew, PropertyBag& response) {
    applyLimits(requested);
    // The generator's first step needs the lock, and ends the thread unless the collection runs by then.
    const coresync lock{owner_->vaultLock()};
    if (!startThread()) return refuse(response, wstr{L"Failed to start service thread for KeyCollection: "} + name_);
    if (isNew && settings_.persistent && !persistSettings()) return false;
    loadKey();
    running_ = true;
    return true;
}

void KeyCollection::applyLimits(const CollectionSettings& requested) {
    interval_ = std::min(readLimit(L"collectionKeygenIntervalMS", L"200"), kMaxIntervalMs);
    const uint32_t most = std::min(readLimit(L"collectionMaxKeycount", L"100"), kMaxKeycount);
    const uint32_t least = std::min(readLimit(L"collectionMinKeycount", L"1"), most);

    settings_ = requested;
    settings_.minKeycount = std::clamp(requested.minKeycount, least, most);
    settings_.maxKeycount = std::clamp(requested.maxKeycount, settings_.minKeycount, most);
}

bool KeyCollection::readSettings(PropertyBag& tag) const {
    const UniqueKey key = openRegistryKey(owner_->collectionRoot(), name_, KEY_READ);
    return key && tag.load(wstr::readRegistry(key.get(), kSettingsValue, L"")) && tag.size() != 0;
}

bool KeyCollection::persistSettings() const {
    PropertyBag tag;
    putCollectionSettings(settings_, tag);
    const wstr xml = tag.flatten();

    UniqueKey key = getRegistryKey(owner_->collectionRoot(), name_, owner_->pint->securityAttributes());
    if (!key) return false;
    if (errorOk(RegSetValueExW(key.get(), kSettingsValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(xml.c_str()),
                               static_cast<DWORD>((xml.length() + 1) * sizeof(wchar_t))),
                "RegSetValueExW")) {
        return true;
    }
    key.reset();
    RegDeleteKeyW(owner_->collectionRoot(), name_);
    return false;
}

/// Fills the pool with the keys that the vault has for this collection.
void KeyCollection::loadKey() {
    std::vector<KeyName> bad;
    for (const auto& [keyName, entry] : owner_->pint->keyTable()) {
        const auto number = numberWithin(name_, keyName);
        if (!number) continue;
        nextNumber_ = std::max(nextNumber_, *number + 1);

        // One of another length was left by an earlier collection of this name.
        KeyName name{.name = keyName};
        if (const Ref<KeyRecord> key = owner_->pint->findKey(name, nullptr); key && key->keyLength() == keyLength()) {
            pool_.push_back(keyName);
        } else {
            bad.push_back(name);
        }
    }
    for (const KeyName& name : bad) dropBadKey(name);
}

void KeyCollection::dropBadKey(const KeyName& name) {
    SysMessage(kError, L"Key not found or failed to load, coll=%s, name=%s, gen=%u", name_, name.name, name.gen);
    if (const LSTATUS error = owner_->pint->deleteRecords(name.name)) {
        SysMessage(kError, L"FAILED TO REMOVE BAD KEY, error=%s", wstr::formatError(error));
    } else {
        SysMessage(kInfo, L"Removed key that failed to load");
    }
    owner_->pint->keyTable().erase(name.name);
}

void KeyCollection::stop() {
    const coresync lock{owner_->vaultLock()};
    running_ = false;
    workEvent_.notifyAll();
    keyReadyEvent_.notifyAll();
}

void KeyCollection::removeKeys() {
    const coresync lock{owner_->vaultLock()};
    PropertyBag unused;
    for (const wstr& keyName : std::exchange(pool_, {})) owner_->remove(keyName, unused, /*checkDependents=*/false);
}

void KeyCollection::list(PropertyBag& response) const {
    PropertyBag listing, keys;
    if (!readSettings(listing)) listing.set(L"collectionName", name_);

    const coresync lock{owner_->vaultLock()};
    for (const wstr& keyName : pool_) keys.add(wstr{L"Key["} << keys.size() + 1 << L']', keyName);
    if (!pool_.empty()) listing.addBag(L"collectionKeys", keys, /*copy=*/false);
    response.addBag(name_, listing, /*copy=*/false);
}

size_t KeyCollection::keyCount() const {
    const coresync lock{owner_->vaultLock()};
    return pool_.size();
}

}  // namespace CORE
