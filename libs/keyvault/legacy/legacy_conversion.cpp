#include "libs/keyvault/legacy/legacy_conversion.h"

#include "libs/common/scope_exit.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/queue/key_vault_queue.h"
#include "libs/keyvault/vault/rekey_state.h"

namespace CORE {
namespace {

constexpr unsigned kUpgradeDelaySeconds = 120;
constexpr wchar_t kConvertedItem[] = L"importedFromCAPI";

}  // namespace

LegacyConversion::LegacyConversion(KeyVaultImplementation& store)
    : store_{store},
      capi_{store.module(), std::bind_front(&LegacyConversion::decipherWithKeyName, this)},
      capiRemoved{L"capiRemoved"} {}

LegacyConversion::~LegacyConversion() {
    if (!rekeyCAPIStopEvent) return;
    SetEvent(rekeyCAPIStopEvent.get());
    if (upgradeThread_) upgradeThread_->waitForThread();
    g_rekeyState->end();
}

// ---- At the start ----

bool LegacyConversion::enterKeys() {
    const coresync lock{store_.owner()};
    capiRemoved.read(store_.module());
    bool entered = false;
    for (const auto& [name, legacy] : capi_.listKeys()) {
        if (capiRemoved.contains(name)) continue;
        capiPending.insert(name);
        entered |= enterKey(name, legacy);
    }
    return !upgradeDue_ || !entered || scheduleUpgrade();
}

/// A name that the CNG tree holds keeps its entry, unless that is what an unfinished conversion left.
bool LegacyConversion::enterKey(const wstr& name, const KeyEntry& legacy) {
    const auto [place, isNew] = store_.keyTable().try_emplace(name);
    KeyEntry& entry = place->second;
    if (const uint32_t reached = entry.currGeneration();
        !isNew && (reached >= legacy.currGeneration() || (reached && !wasConverted({.name = name, .gen = reached})))) {
        return false;
    }
    entry = {.generations = legacy.generations, .capiKey = true};
    return true;
}

/// Looks at the record without loading it, which could start conversions.
bool LegacyConversion::wasConverted(const KeyName& name) const {
    Bytes record;
    const auto parts = readKeyData(store_.treeKey(), name, record) ? splitRecord(record) : std::nullopt;
    PropertyBag props;
    return parts && parts->bag.load(props) && props.getBool(kConvertedItem, false);
}

// ---- Converting ----

bool LegacyConversion::importFromCAPI(const KeyName& name, KeyEntry& entry) {
    if (!converting_.insert(name.name).second) return logFailure(L"KeyVault encipher keys form a loop");
    const ScopeExit done{[&] { converting_.erase(name.name); }};

    for (auto& [generation, key] : entry.generations) {
        if (!key) key = convert({.name = name.name, .gen = generation});
        // A rekey since an earlier attempt has not carried that attempt's records over.
        if (!key || !store_.addPersist({.name = name.name, .gen = generation}, *key)) {
            if (key && !key->stored) key.reset();
            return false;
        }
    }
    entry.capiKey = false;
    if (KeySharing* sharing = store_.sharing()) sharing->ShareCapiImported(name.name);
    return true;
}

/// The generation as a CNG key, after its enciphering key has become one.
Ref<KeyRecord> LegacyConversion::convert(const KeyName& name) {
    std::optional<KeyName> encipher;
    if (!capi_.getEncipherInfo(name, encipher) || (encipher && !store_.findKey(*encipher, nullptr))) return nullptr;

    auto key = makeRef<KeyRecord>();
    SecretBytes blob;
    if (!capi_.exportPlain(name, key->props, blob) || !importCAPIBlob(*key, blob)) return nullptr;
    key->props.setBool(kConvertedItem, true);
    return key;
}

Ref<KeyRecord> LegacyConversion::importSharedCAPI(const KeyName& name, LegacyTree& publisher) {
    auto key = makeRef<KeyRecord>();
    SecretBytes blob;
    if (!capi_.loadSharedCAPI(name, publisher, key->props, blob) || !importCAPIBlob(*key, blob)) return nullptr;
    key->props.setBool(L"keyFromCAPI", true);
    key->props.setInt(L"namespace", static_cast<int>(KeyNameSpace::Shared));
    return key;
}

bool LegacyConversion::importCAPIBlob(KeyRecord& key, ByteView blob) const {
    return store_.importMaterial(key, blob, kCapiPrivateBlob);
}

bool LegacyConversion::decipherWithKeyName(KeyName name, ByteView data, SecretBytes& plain) {
    const Ref<KeyRecord> key = store_.findKey(name, nullptr);
    return key && store_.decrypt(key->cryptHandle.get(), key->isKeyPair(), data, key->transform(), plain);
}

bool LegacyConversion::markCAPIRemoved(const wstr& name) {
    if (!capiRemoved.add(name)) return false;
    capiPending.erase(name);
    return true;
}

// ---- The delayed upgrade ----

bool LegacyConversion::scheduleUpgrade() {
    rekeyCAPIStopEvent.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!winOk(static_cast<bool>(rekeyCAPIStopEvent), "rekeyCAPIStopEvent")) return false;
    g_rekeyState->begin();
    upgradeThread_ = startThread("delayedRekeyCAPI", [this] { KeyVaultDelayedRekey(); });
    return static_cast<bool>(upgradeThread_);
}

void LegacyConversion::KeyVaultDelayedRekey() {
    SysMessage(kInfo, L"KeyVaultCAPI rekey scheduled in %u seconds", kUpgradeDelaySeconds);
    if (WaitForSingleObject(rekeyCAPIStopEvent.get(), secondsToMs(kUpgradeDelaySeconds)) != WAIT_TIMEOUT) return;
    if (!g_rekeyState->isRekeying()) {
        SysMessage(kTrace, L"KeyVault delayedRekey no longer required");
        return;
    }
    const GateEntry inside{keyVaultGate()};
    const GateLock alone{inside};
    if (!alone) return;
    // Before the gate is unlocked, so that it cannot end a rekey that was waiting there.
    const ScopeExit ended{[] { g_rekeyState->end(); }};
    upgradeCAPI();
}

void LegacyConversion::upgradeCAPI() {
    SysMessage(kInfo, L"KeyVaultCAPI upgrade rekey start for %s", store_.module());
    const coresync lock{store_.owner()};
    for (auto& [name, entry] : store_.keyTable()) {
        if (entry.capiKey && !importFromCAPI({.name = name}, entry)) {
            SysMessage(kWarn, L"KeyVault failed to convert '%s' from CAPI", name);
        }
    }
    SysMessage(kInfo, L"KeyVaultCAPI upgrade rekey completed for %s", store_.module());
}

}  // namespace CORE
