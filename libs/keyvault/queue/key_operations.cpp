#include "libs/keyvault/queue/key_operations.h"

#include "libs/common/runtime/deadline.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/vault/derived_keys.h"
#include "libs/keyvault/vault/key_vault.h"
#include "libs/keyvault/vault/providers.h"
#include "libs/keyvault/vault/rekey_state.h"
#include "messaging/messaging_state.h"

namespace CORE::keyop {
namespace {

bool readEncipherName(const VaultCall& call, KeyName& name) {
    return call.readName(name, kWithGen, L"encipherName", L"encipherGen");
}

uint32_t lengthOf(const VaultCall& call) {
    return static_cast<uint32_t>(call.request.getInt(L"length", 0));
}

PropertyBag transformOf(const VaultCall& call) {
    return call.request.getBag(L"transform");
}

KeySharing& sharingOf(const VaultCall& call) {
    return *call.vault->pint->sharing();
}

bool publishes(const VaultCall& call, const wstr& name) {
    return sharingOf(call).isShared(name) || sharingOf(call).isSharedCAPI(name);
}

bool withDerivedKey(VaultCall& call, decltype(&CORE::encipherWithDerivedKey) operation) {
    KeyName name;
    SecretBytes out;
    return call.readName(name, kWithGen | kMayBeShared) &&
           operation(name, call.request, call.response, call.takeAttachment().bytes(), out, call.vault) &&
           call.answerWith(out);
}

bool withKey(VaultCall& call, decltype(&KeyVault::encipher) operation) {
    KeyName name;
    SecretBytes out;
    return call.readName(name, kWithGen) &&
           (call.vault->*operation)(name, call.request, call.response, call.takeAttachment().bytes(), out) &&
           call.answerWith(out);
}

bool sign(VaultCall& call, decltype(&KeyVault::signHash) operation) {
    KeyName name;
    if (!call.readName(name, kLocalName)) return false;
    SignatureData sig;
    if (!KV_GetSignatureData(sig, call.request, /*needData=*/true, /*needSignature=*/false)) {
        return refuse(call.response, L"Failed to initialize key hash params");
    }
    return (call.vault->*operation)(name, sig, call.response);
}

}  // namespace

bool getRandom(VaultCall& call) {
    SecretBytes out;
    return CORE::getRandom(call.request, call.response, call.takeAttachment().bytes(), out) && call.answerWith(out);
}

bool setRandomSeed(VaultCall& call) {
    return CORE::setRandomSeed(call.request, call.response, call.takeAttachment().bytes());
}

bool isRekeying(VaultCall& call) {
    const int seconds = call.request.getInt(L"waitToStopSeconds", 0);
    const bool ended = !g_rekeyState->isRekeying() ||
                       (seconds > 0 && g_rekeyState->waitForEnd(g_messaging->shutdownEvent(), secondsToMs(seconds)));
    call.response.setBool(L"rekeying", !ended);
    return true;
}

bool isFixedKeyName(const wstr& name) {
    return name.equalsi(kSsoKeyName) || name.equalsi(kSessionKeyName);
}

bool encipherWithDerivedKey(VaultCall& call) {
    return withDerivedKey(call, CORE::encipherWithDerivedKey);
}

bool decipherWithDerivedKey(VaultCall& call) {
    return withDerivedKey(call, CORE::decipherWithDerivedKey);
}

bool addContext(VaultCall& call) {
    KeyName name;
    return call.readName(name, kLocalName) && call.vault->addContext(lengthOf(call), name, call.response);
}

bool addKey(VaultCall& call, bool keyPair) {
    KeyName name, master;
    const bool persist = call.request.getBool(L"persist", false);
    return call.readName(name, kLocalName) && (!persist || readEncipherName(call, master)) &&
           call.vault->addKey(keyPair, lengthOf(call), name, master, persist, call.response, /*checkLength=*/true);
}

bool addMaster(VaultCall& call) {
    KeyName name;
    return call.readName(name, kLocalName) && call.vault->addMaster(name, call.response);
}

bool deriveKey(VaultCall& call) {
    KeyName name, master, context;
    return call.readName(name, kLocalName) && call.readName(master, kMayBeShared, L"deriveFromKey") &&
           call.readName(context, kMayBeShared, L"context") &&
           call.vault->deriveKey(name, master, context, call.response);
}

bool exist(VaultCall& call) {
    KeyName name;
    if (!call.readName(name, kWithGen | kMayBeShared)) return false;
    if (isFixedKeyName(name.name)) return !name.isShared();
    if (name.gen == 0) return refuse(call.response, L"The generation does not exist");
    const bool exists = call.vault->exist(name, call.response);
    call.response.remove(L"gen", /*all=*/true);
    return exists;
}

bool latest(VaultCall& call) {
    KeyName name;
    return call.readName(name, kMayBeShared) && call.vault->exist(name, call.response);
}

bool info(VaultCall& call) {
    KeyName name;
    return call.readName(name, kWithGen | kMayBeShared) && call.vault->info(name, call.response);
}

bool list(VaultCall& call) {
    KeyName filter;
    return filter.parse(call.request.get(L"name", L""), /*allowNamespace=*/true, /*allowEmpty=*/true, &call.response) &&
           call.vault->list(filter, call.request, call.response);
}

bool id(VaultCall& call) {
    KeyName name;
    return call.readName(name, kWithGen | kMayBeShared) && call.vault->id(name, call.request, call.response);
}

bool remove(VaultCall& call) {
    KeyName name;
    if (!call.readName(name, kMayBeShared)) return false;
    const coresync lock{call.vault->pint->owner()};
    if (name.isShared() || publishes(call, name.name)) {
        return refuse(call.response, L"Remove of shared key is not allowed");
    }
    return call.vault->remove(name.name, call.response, call.request.getBool(L"checkDependents", false));
}

bool rekey(VaultCall& call) {
    const GateLock alone{*call.inside};
    return alone && call.vault->rekey();
}

bool share(VaultCall& call) {
    KeyName name;
    return call.readName(name, kLocalName) &&
           sharingOf(call).share(name, call.request.get(L"ShareToExeNames", L""), call.response);
}

bool isShared(VaultCall& call) {
    KeyName name;
    return call.readName(name, kLocalName) && publishes(call, name.name);
}

bool unshare(VaultCall& call) {
    KeyName name;
    return call.readName(name, kWithGen | kMayBeShared) && sharingOf(call).unshare(name, call.response);
}

bool encipher(VaultCall& call) {
    return withKey(call, &KeyVault::encipher);
}

bool decipher(VaultCall& call) {
    return withKey(call, &KeyVault::decipher);
}

bool putData(VaultCall& call) {
    KeyName name, key;
    return call.readName(name, kLocalName) && readEncipherName(call, key) &&
           call.vault->putData(name, key, transformOf(call), call.response, call.takeAttachment().bytes());
}

bool getData(VaultCall& call) {
    KeyName name;
    SecretBytes out;
    return call.readName(name, kWithGen) &&
           call.vault->getData(name, call.request.getBool(L"decipher", false), call.response, out) &&
           call.answerWith(out);
}

bool signHash(VaultCall& call) {
    return sign(call, &KeyVault::signHash);
}

bool signPKCS10(VaultCall& call) {
    return sign(call, &KeyVault::signPKCS10);
}

bool getKeyRaw(VaultCall& call) {
    KeyName name;
    SecretBytes out;
    return call.readName(name, kWithGen) && call.vault->getKeyRaw(name, call.response, out) && call.answerWith(out);
}

bool putKeyRaw(VaultCall& call) {
    KeyName name, master;
    return call.readName(name, kLocalName) && readEncipherName(call, master) &&
           call.vault->putKeyRaw(name, master, call.request.getBool(L"persist", false), call.response,
                                 call.takeAttachment().bytes());
}

bool getPublic(VaultCall& call) {
    KeyName name;
    if (!call.readName(name, kWithGen)) return false;
    SignatureData sig;
    if (!KV_GetSignatureData(sig, call.request, /*needData=*/false, /*needSignature=*/false)) {
        return refuse(call.response, L"Signature data provided but transform bag or algorithm name is missing");
    }
    SecretBytes out;
    return call.vault->getPublic(name, sig, call.response, out) && call.answerWith(out);
}

bool putPublic(VaultCall& call) {
    KeyName name;
    if (!call.readName(name, kLocalName)) return false;
    SignatureData sig;
    if (!KV_GetSignatureData(sig, call.request, /*needData=*/true, /*needSignature=*/true)) {
        return refuse(call.response, L"Signature or signature data is missing");
    }
    return call.vault->putPublic(name, sig, call.response, call.takeAttachment().bytes());
}

bool exportKey(VaultCall& call, const wchar_t* type, unsigned nameRules) {
    KeyName name, recipient;
    SecretBytes out;
    return call.readName(name, nameRules) && readEncipherName(call, recipient) &&
           call.vault->exportKey(name, type, recipient, transformOf(call), call.response, out) && call.answerWith(out);
}

bool importKey(VaultCall& call, const wchar_t* type) {
    return call.vault->importKey(type, call.request, call.response, call.takeAttachment().bytes());
}

}  // namespace CORE::keyop
