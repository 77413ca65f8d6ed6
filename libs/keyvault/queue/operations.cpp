// Every operation of the "KeyVault" queue, and the dispatcher.
#include <algorithm>

#include "libs/keyvault/certificates/certificate_operations.h"
#include "libs/keyvault/collections/collection_operations.h"
#include "libs/keyvault/queue/key_operations.h"
#include "libs/keyvault/queue/key_vault_queue.h"
#include "libs/keyvault/queue/vault_call.h"
#include "libs/keyvault/vault/key_vault.h"

namespace CORE {
namespace {

enum class Needs {
    Nothing,               ///< answered outside the gate, also during a rekey and when the vault cannot start
    VaultUnlessFixedName,  ///< the fixed key names need none
    Vault,
};

struct Operation {
    const wchar_t* name;
    Needs needs;
    bool (*run)(VaultCall& call);
};

constexpr Operation kOperations[] = {
    {L"ValidateCertificateChain", Needs::Nothing, ValidateCertificateChain},
    {L"GetCertificateChain", Needs::Nothing, GetCertificateChain},
    {L"GetCertificateKey", Needs::Nothing, GetCertificateKey},
    {L"AddSelfSignedCertificate", Needs::Nothing, AddSelfSignedCertificate},
    {L"getEndEntityCertificates", Needs::Nothing, getEndEntityCertificates},
    {L"removeCertificate", Needs::Nothing, removeCertificate},
    {L"setFriendlyName", Needs::Nothing, setFriendlyName},
    {L"purgeInvalidCertificates", Needs::Nothing, purgeInvalidCertificates},
    {L"exportCertificates", Needs::Nothing, exportCertificates},
    {L"importCertificates", Needs::Nothing, importCertificates},

    {L"getRandom", Needs::Nothing, keyop::getRandom},
    {L"setRandomSeed", Needs::Nothing, keyop::setRandomSeed},
    {L"isRekeying", Needs::Nothing, keyop::isRekeying},
    {L"encipherWithDerivedKey", Needs::VaultUnlessFixedName, keyop::encipherWithDerivedKey},
    {L"decipherWithDerivedKey", Needs::VaultUnlessFixedName, keyop::decipherWithDerivedKey},

    {L"addContext", Needs::Vault, keyop::addContext},
    {L"addKey", Needs::Vault, [](VaultCall& call) { return keyop::addKey(call, /*keyPair=*/false); }},
    {L"addKeyPair", Needs::Vault, [](VaultCall& call) { return keyop::addKey(call, /*keyPair=*/true); }},
    {L"addMaster", Needs::Vault, keyop::addMaster},
    {L"clear", Needs::Vault, [](VaultCall& call) { return call.vault->clear(call.response); }},
    {L"decipher", Needs::Vault, keyop::decipher},
    {L"deriveKey", Needs::Vault, keyop::deriveKey},
    {L"encipher", Needs::Vault, keyop::encipher},
    {L"exist", Needs::Vault, keyop::exist},
    {L"export", Needs::Vault, [](VaultCall& call) { return keyop::exportKey(call, kMasterKey, kLocalName); }},
    {L"finish", Needs::Vault, [](VaultCall&) { return true; }},
    {L"getData", Needs::Vault, keyop::getData},
    {L"getKey", Needs::Vault, [](VaultCall& call) { return keyop::exportKey(call, kOperationalKey, kWithGen); }},
    {L"getKeyRaw", Needs::Vault, keyop::getKeyRaw},
    {L"getPublic", Needs::Vault, keyop::getPublic},
    {L"id", Needs::Vault, keyop::id},
    {L"import", Needs::Vault, [](VaultCall& call) { return keyop::importKey(call, kMasterKey); }},
    {L"info", Needs::Vault, keyop::info},
    {L"init", Needs::Vault,
     [](VaultCall& call) { return !call.request.getBool(L"rekey", false) || keyop::rekey(call); }},
    {L"isShared", Needs::Vault, keyop::isShared},
    {L"latest", Needs::Vault, keyop::latest},
    {L"list", Needs::Vault, keyop::list},
    {L"putData", Needs::Vault, keyop::putData},
    {L"putKey", Needs::Vault, [](VaultCall& call) { return keyop::importKey(call, kOperationalKey); }},
    {L"putKeyRaw", Needs::Vault, keyop::putKeyRaw},
    {L"putPublic", Needs::Vault, keyop::putPublic},
    {L"rekey", Needs::Vault, keyop::rekey},
    {L"remove", Needs::Vault, keyop::remove},
    {L"share", Needs::Vault, keyop::share},
    {L"signHash", Needs::Vault, keyop::signHash},
    {L"signPKCS10", Needs::Vault, keyop::signPKCS10},
    {L"unshare", Needs::Vault, keyop::unshare},
};

constexpr std::wstring_view kCollectionsPrefix = L"KeyColl_";

bool askCollections(VaultCall& call) {
    return KeyCollectionsRequest(call.operation.substr(kCollectionsPrefix.size()), call.request, call.response,
                                 keyVaultWorkerLock());
}

bool refuseUnknown(VaultCall& call) {
    call.response.setError(ERROR_CALL_NOT_IMPLEMENTED, nullptr);
    return false;
}

Operation findOperation(const wstr& name) {
    if (name.left(kCollectionsPrefix.size()).equalsi(kCollectionsPrefix)) return {L"", Needs::Vault, askCollections};
    const auto* found = std::ranges::find_if(kOperations, [&](auto& known) { return name.equalsi(known.name); });
    return found != std::end(kOperations) ? *found : Operation{L"", Needs::Vault, refuseUnknown};
}

bool needsVault(const Operation& operation, const PropertyBag& request) {
    if (operation.needs == Needs::VaultUnlessFixedName) return !keyop::isFixedKeyName(request.get(L"name", L""));
    return operation.needs == Needs::Vault;
}

}  // namespace

bool KeyVaultRequest(WorkItem& work, const wstr& operation, PropertyBag& request, PropertyBag& response) {
    const Operation found = findOperation(operation);
    VaultCall call{work, operation, request, response};
    if (!needsVault(found, request)) return found.run(call);

    const GateEntry inside{keyVaultGate()};
    if (!inside) return false;
    call.vault = KeyVaultMainInstance();
    call.inside = &inside;
    return found.run(call);
}

}  // namespace CORE
