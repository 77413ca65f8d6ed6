// How keys come into a collection's pool, and how they leave it.
#include <relaymesh/corethread.h>
#include <relaymesh/product.h>

#include "libs/keyvault/collections/key_collections.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/queue/key_vault_queue.h"
#include "libs/keyvault/vault/new_key.h"

namespace CORE {
namespace {

constexpr uint32_t kMaxPopWaitMs = 10'000;

DWORD readErrorTimeout() {
    const wstr path = productRegPath() + L"\\Security\\KeyCollectionKeyThreadErrorTimeout";
    return wstr::readRegistryPolicyOverride(path, L"60000").toUInt();
}

/// The main vault has neither a record of the key nor the master key that enciphered one.
void makeMemoryOnly(KeyRecord& key) {
    key.stored = false;
    key.props.setBool(L"persist", false);
    key.props.remove(L"encipherName");
    key.props.remove(L"encipherGen");
}

}  // namespace

// ---- The generator ----

bool KeyCollection::startThread() {
    const mstr threadName = (wstr{L"KeyColl-"} + name_)._mstr();
    if (CORE::startThread(threadName, [self = Ref<KeyCollection>::share(this)] { self->keyThread(); })) return true;
    SysMessage(kError, L"Failed to start thread for KeyCollection: %s", name_);
    return false;
}

void KeyCollection::keyThread() {
    std::optional<DWORD> errorTimeout;  // while generating fails
    while (auto name = waitForWork(errorTimeout)) {
        if (generate(*name)) {
            errorTimeout.reset();
        } else if (!errorTimeout) {
            errorTimeout = readErrorTimeout();
            SysMessage(kError, L"Generate KeyCollection key %s FAILED", name->name);
        }
    }
}

DWORD KeyCollection::pauseBeforeNextKey() const {
    if (pool_.size() < settings_.minKeycount) return 0;
    return pool_.size() < settings_.maxKeycount ? interval_ : INFINITE;
}

/// The name of the next key, when it is due; none once the collection has stopped.
std::optional<KeyName> KeyCollection::waitForWork(std::optional<DWORD> errorTimeout) {
    const coresync lock{owner_->vaultLock()};
    do {
        workEvent_.wait(owner_->vaultLock(), errorTimeout.value_or(pauseBeforeNextKey()),
                        [this] { return workWanted_ || !running_; });
        workWanted_ = false;
        if (!running_ || tearingDown()) return std::nullopt;
    } while (pool_.size() >= settings_.maxKeycount);
    return KeyName{.name = wstr{name_} << L'_' << nextNumber_++, .gen = 1};
}

/// Storing and pooling are one step, so a key that is finished after the stop is dropped without ever having had a
/// name that a successor of this collection could want.
bool KeyCollection::generate(KeyName& name) {
    const DWORD start = GetTickCount();
    UniqueCngKey pair = generateKeyPair(owner_->pint->rsa(), keyLength());
    if (!pair) return false;

    const coresync lock{owner_->vaultLock()};
    if (!running_) return true;
    KeyName master{.name = kCollectionsMasterKey, .gen = 1};
    const auto key = newKey(kOperationalKey, kAsymmetric, keyLength(), /*persist=*/true, std::move(pair));
    if (PropertyBag unused; !owner_->addUnderMaster(name, master, key, unused)) return false;

    pool_.push_back(name.name);
    keyReadyEvent_.notifyAll();
    SysMessage(kDebug, L"KeyCollection created new key %s, took %u ms", name.name, GetTickCount() - start);
    return true;
}

void KeyCollection::wakeGenerator() {
    workWanted_ = true;
    workEvent_.notifyAll();
}

// ---- Taking a key ----

bool KeyCollection::popKey(const wstr& keyName, uint32_t opTimeoutMs, PropertyBag& response) {
    KeyVault* const main = KeyVaultMainInstance();
    if (!main) {
        logFailure(L"FATAL ERROR: main KeyVault instance not available");
        return refuse(response, L"No KeyVault instance available");
    }
    const auto isFree = [&] {
        return !main->pint->keyTable().contains(keyName) ||
               refuse(response, wstr{L"New keyname already in use: "} + keyName);
    };

    const coresync lock{owner_->vaultLock()};
    if (!isFree() || !waitForKey(opTimeoutMs == 0 ? kMaxPopWaitMs : std::min(opTimeoutMs, kMaxPopWaitMs))) return false;
    if (!running_) return refuse(response, L"KeyCollection not initiated");
    return isFree() && moveLastKey(*main, keyName, response);
}

/// True when the pool has a key or the collection has stopped. Gives the vault lock up meanwhile.
bool KeyCollection::waitForKey(DWORD timeoutMs) {
    const auto ended = [this] { return !pool_.empty() || !running_; };
    if (ended()) return true;

    const DWORD start = GetTickCount();
    wakeGenerator();
    if (!keyReadyEvent_.wait(owner_->vaultLock(), timeoutMs, ended)) {
        SysMessage(kInfo, L"KeyCollection %s wait for key TIMEOUT (waited %u ms)", name_, timeoutMs);
        return false;
    }
    SysMessage(kDebug, L"KeyCollection %s wait for key done, waited %u ms", name_, GetTickCount() - start);
    return true;
}

bool KeyCollection::moveLastKey(KeyVault& main, const wstr& keyName, PropertyBag& response) {
    KeyName pooled{.name = pool_.back()};
    const Ref<KeyRecord> key = owner_->pint->findKey(pooled, nullptr);
    if (!key) {
        SysMessage(kError, L"KeyCollection %s popped name does not exist", name_);
        return refuse(response, L"KeyVault internal pop error");
    }
    // A key whose record stays would be handed out again after a restart.
    if (PropertyBag result; !owner_->remove(pooled.name, result, /*checkDependents=*/false)) {
        return refuse(response, result.getErrorText());
    }
    pool_.pop_back();
    wakeGenerator();

    makeMemoryOnly(*key);
    key->props.set(L"name", wstr{L"_KeyColl"} + pooled.name);
    main.pint->insertKey({.name = keyName, .gen = 1}, key);
    return true;
}

}  // namespace CORE
