// The operations that hand out a certificate's chain, its key, or a list of certificates.
#include "libs/keyvault/certificates/certificate_operations.h"
#include "libs/keyvault/certificates/certificate_search.h"
#include "libs/keyvault/certificates/certificate_state.h"
#include "libs/keyvault/certificates/server_chain.h"
#include "libs/keyvault/certificates/store_access.h"
#include "libs/keyvault/certificates/stored_key.h"
#include "libs/keyvault/common/failures.h"

namespace CORE {
namespace {

bool answerWithChainOf(PCCERT_CONTEXT certificate, const VaultCall& call) {
    CERT_CHAIN_PARA parameters = serverChainParameters();
    UniqueCertChain chain;
    if (!CertGetCertificateChain(HCCE_LOCAL_MACHINE, certificate, nullptr, nullptr, &parameters, 0, nullptr,
                                 chain.put())) {
        logLastError(kDebug, L"KeyVault certificate build chain error = %s");
        return refuse(call.response, L"certificate build chain error");
    }

    CertificateList list;
    const auto append = [&](const CERT_CHAIN_ELEMENT* element) {
        return list.appendCertificate(element->pCertContext);
    };
    return (list.start() && std::ranges::all_of(elementsOf(*chain->rgpChain[0]), append) &&
            call.answerWith(list.bytes())) ||
           refuse(call.response, L"OutOfMem building chain");
}

/// `attachment` is a serial number or, with "binaryIsCert", a whole certificate.
Ref<certCandidate> findNamedCertificate(const VaultCall& call, ByteView attachment) {
    if (!call.request.getBool(L"binaryIsCert", false)) {
        return findExactCertificate(call.request, call.response, SelectionMode::ExactWithKey, attachment);
    }
    const UniqueCertificate given = decodeCertificate(attachment);
    if (!given) {
        call.response.setError(L"Input certificate binary is not a valid cert");
        return nullptr;
    }
    PropertyBag request = call.request;
    request.set(L"IssuerName", issuerTextOf(given.get()));
    return findExactCertificate(request, call.response, SelectionMode::ExactWithKey, serialNumberOf(given.get()));
}

Ref<certCandidate> findCurrentCertificate(const VaultCall& call) {
    Ref<certCandidate> found = cachedCertificate(storeNameIn(call.request));
    if (!found) found = FindCertificate(call.request, call.response, SelectionMode::FirstValid);
    if (!found) call.response.setError(ERROR_FILE_NOT_FOUND, L"No certificate found");
    return found;
}

}  // namespace

bool GetCertificateChain(VaultCall& call) {
    openClientCertStore(call.response);
    const auto selectionMode = static_cast<SelectionMode>(call.request.getInt(L"selectionMode", 0));
    if (selectionMode > SelectionMode::EarliestStart) return refuse(call.response, L"Invalid selectionMode");

    const coresync lock{g_certificates->chainLock};
    const Ref<certCandidate> found = FindCertificate(call.request, call.response, selectionMode);
    if (!found) return call.request.getBool(L"countOnly", false);
    cacheCertificate(storeNameIn(call.request), found);
    return answerWithChainOf(found->m_cert.get(), call);
}

bool GetCertificateKey(VaultCall& call) {
    openClientCertStore(call.response);
    const MsgBinary attachment = call.takeAttachment();
    const Ref<certCandidate> found =
        attachment.empty() ? findCurrentCertificate(call) : findNamedCertificate(call, attachment.bytes());
    SecretBytes blob;
    return found && exportPrivateKey(found->m_handle, blob) && call.answerWith(blob);
}

bool getEndEntityCertificates(VaultCall& call) {
    Listing listing;
    if (!listing.list.start()) return refuse(call.response, L"OutOfMem for return value");
    FindCertificate(call.request, call.response, SelectionMode::ListValid, {.listing = &listing});
    if (listing.cutShort) return refuse(call.response, L"The certificate list is incomplete");
    return call.answerWith(listing.list.bytes());
}

}  // namespace CORE
