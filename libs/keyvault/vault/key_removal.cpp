// The operations that take keys away, and the one that replaces the root key.
#include <algorithm>

#include "libs/common/scope_exit.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/vault/key_vault.h"
#include "libs/keyvault/vault/rekey_state.h"

namespace CORE {
namespace {

/// The generations of a name that can be loaded.
std::vector<Ref<KeyRecord>> loadAll(KeyVaultImplementation& store, const wstr& name, const KeyEntry& entry) {
    std::vector<uint32_t> numbers;
    for (const auto& [generation, loaded] : entry.generations) numbers.push_back(generation);

    std::vector<Ref<KeyRecord>> keys;
    for (const uint32_t generation : numbers) {
        KeyName wanted{.name = name, .gen = generation};
        if (Ref<KeyRecord> key = store.findKey(wanted, nullptr)) keys.push_back(std::move(key));
    }
    return keys;
}

/// The first generation in the table that is enciphered by a generation of `name`.
std::optional<KeyName> firstDependentOf(KeyVaultImplementation& store, const wstr& name) {
    for (const auto& [otherName, entry] : store.keyTable()) {
        for (const Ref<KeyRecord>& key : loadAll(store, otherName, entry)) {
            if (key->props.get(L"encipherName", L"").equalsi(name)) {
                return KeyName{.name = otherName, .gen = key->keyName().gen};
            }
        }
    }
    return std::nullopt;
}

bool checkNoDependents(KeyVaultImplementation& store, const wstr& name, const KeyEntry& entry, PropertyBag& response) {
    const auto keys = loadAll(store, name, entry);
    if (std::ranges::any_of(keys, [](const Ref<KeyRecord>& key) { return key->isKey(); })) {
        if (const auto dependent = firstDependentOf(store, name)) {
            return refuse(response, wstr{L"has dependent ("} + dependent->format() + L")");
        }
    }
    for (const Ref<KeyRecord>& key : keys) {
        SysMessage(kDebug, L"KeyVault remove key, name=%s#%u, type=%s %s", name, key->keyName().gen, key->type(),
                   key->subType());
    }
    return true;
}

}  // namespace

constinit ProcessWide<RekeyState> g_rekeyState;

bool KeyVault::remove(const wstr& name, PropertyBag& response, bool checkDependents) {
    const coresync lock{owner()};
    const auto found = pint->keyTable().find(name);
    if (found == pint->keyTable().end()) return refuse(response, L"key name does not exist");
    const auto& [storedName, entry] = *found;
    if (checkDependents && !entry.capiKey && !checkNoDependents(*pint, storedName, entry, response)) return false;

    SysMessage(kDebug, L"KeyVault remove key %s", storedName);
    if (LegacyKeys* legacy = pint->legacy();
        legacy && legacy->isPending(storedName) && !legacy->markCAPIRemoved(storedName)) {
        return refuse(response, L"KeyVault cannot record the removal of a legacy key");
    }
    // A legacy key too: a conversion that failed half-way has left records, which would bring it back.
    if (const LSTATUS error = pint->deleteRecords(storedName)) {
        return refuseAndLog(response,
                            wstr::printf(L"KeyVault registry delete error = %s", wstr::formatError(error).c_str()));
    }
    response.setInt64(L"count", static_cast<int64_t>(entry.generations.size()));
    pint->keyTable().erase(found);
    return true;
}

bool KeyVault::clear(PropertyBag& response) {
    const coresync lock{owner()};
    std::vector<wstr> names;
    for (const auto& [name, entry] : pint->keyTable()) names.push_back(name);

    KeySharing* const sharing = pint->sharing();
    unsigned count = 0;
    wstr failure;
    for (const wstr& name : names) {
        PropertyBag result;
        if (!remove(name, result, /*checkDependents=*/false)) {
            failure = result.getErrorText();
            continue;
        }
        count += result.getInt(L"count");
        if (sharing && (sharing->isShared(name) || sharing->isSharedCAPI(name)) && !sharing->withdraw(name)) {
            failure = wstr{L"KeyVault cannot withdraw the share of "} + name;
        }
    }

    if (failure.empty()) {
        SysMessage(kDebug, L"KeyVault removed all keys, count=%u", count);
    } else {
        response.setError(failure);
    }
    response.setInt64(L"count", count);
    return failure.empty();
}

bool KeyVault::rekey() {
    g_rekeyState->begin();
    const ScopeExit ended{[] { g_rekeyState->end(); }};
    return pint->rekey();
}

}  // namespace CORE
