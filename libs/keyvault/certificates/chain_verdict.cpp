// Puts the status of a chain and the policy's error into words.
#include <algorithm>
#include <array>

#include "libs/keyvault/certificates/server_chain.h"

namespace CORE {
namespace {

constexpr DWORD kHarmlessStatus = CERT_TRUST_IS_NOT_TIME_NESTED | CERT_TRUST_REVOCATION_STATUS_UNKNOWN;

/// Whom a reason can be laid on. One that fits the end entity is not also laid on the chain.
enum class Blames { Chain, EndEntity, Either };

struct Reason {
    const wchar_t* word;
    Blames blames;
    DWORD status;
    std::array<HRESULT, 4> policyErrors;
};

constexpr Reason kReasons[] = {
    {L"partialChain", Blames::Chain, CERT_TRUST_IS_PARTIAL_CHAIN, {CERT_E_CHAINING}},
    {L"nameMismatch", Blames::EndEntity, 0, {CERT_E_CN_NO_MATCH}},
    {L"revoked", Blames::Either, CERT_TRUST_IS_REVOKED, {CRYPT_E_REVOKED, CERT_E_REVOKED}},
    {L"wrongUsage",
     Blames::Either,
     CERT_TRUST_IS_NOT_VALID_FOR_USAGE | CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE,
     {CERT_E_ROLE, CERT_E_CRITICAL, CERT_E_PURPOSE, CERT_E_WRONG_USAGE}},
    {L"expired", Blames::Either, CERT_TRUST_IS_NOT_TIME_VALID, {CERT_E_EXPIRED}},
    {L"noTrust",
     Blames::Either,
     CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_EXPLICIT_DISTRUST,
     {CERT_E_UNTRUSTEDROOT, CERT_E_UNTRUSTEDTESTROOT}},
    {L"cantCheckRevoked",
     Blames::Either,
     CERT_TRUST_IS_OFFLINE_REVOCATION,
     {CRYPT_E_REVOCATION_OFFLINE, CERT_E_REVOCATION_FAILURE}},
};

/// The first element whose dates do not fit decides.
bool isChainNotYetValid(const CERT_CHAIN_CONTEXT& chain) {
    for (const CERT_SIMPLE_CHAIN* simple : std::span{chain.rgpChain, chain.cChain}) {
        for (const CERT_CHAIN_ELEMENT* element : elementsOf(*simple)) {
            if (const LONG date = CertVerifyTimeValidity(nullptr, element->pCertContext->pCertInfo)) return date < 0;
        }
    }
    return false;
}

void addWord(wstr& list, const Reason& reason, const CERT_CHAIN_CONTEXT& chain) {
    const bool early = reason.status == CERT_TRUST_IS_NOT_TIME_VALID && isChainNotYetValid(chain);
    list << (list.empty() ? L"" : L", ") << (early ? L"notYetValid" : reason.word);
}

HRESULT seriousErrorIn(const CERT_CHAIN_POLICY_STATUS& status) {
    const auto error = static_cast<HRESULT>(status.dwError);
    return error == CERT_E_VALIDITYPERIODNESTING || error == CRYPT_E_NO_REVOCATION_CHECK ? S_OK : error;
}

}  // namespace

bool SetChainResult(const CERT_CHAIN_CONTEXT& chain, const CERT_CHAIN_POLICY_STATUS& status, PropertyBag& response) {
    const CERT_TRUST_STATUS& end = elementsOf(*chain.rgpChain[0]).front()->TrustStatus;
    const DWORD endErrors = end.dwErrorStatus & ~kHarmlessStatus;
    const DWORD chainErrors = chain.TrustStatus.dwErrorStatus & ~kHarmlessStatus;
    const HRESULT policyError = seriousErrorIn(status);
    if (!endErrors && !chainErrors && !policyError) {
        response.set(L"Result", L"OK");
        return true;
    }

    wstr endReasons;
    wstr chainReasons;
    for (const Reason& reason : kReasons) {
        const bool byPolicy = policyError && std::ranges::count(reason.policyErrors, policyError) != 0;
        if (reason.blames == Blames::Either && (endErrors & reason.status)) {
            addWord(endReasons, reason, chain);
        } else if (byPolicy || (chainErrors & reason.status)) {
            addWord(reason.blames == Blames::EndEntity ? endReasons : chainReasons, reason, chain);
        }
    }
    if (endErrors && endReasons.empty()) endReasons = L"invalid";
    if ((chainErrors || policyError) && chainReasons.empty()) chainReasons = L"invalid";

    response.set(L"Result", L"FAIL");
    response.set(L"EndEntityReasons", endReasons);
    response.set(L"ChainReasons", chainReasons);
    response.setBool(L"SelfSigned", end.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED);
    response.setInt(L"EndErrorCode", static_cast<int>(end.dwErrorStatus));
    response.setInt(L"EndInfoCode", static_cast<int>(end.dwInfoStatus));
    response.setInt(L"ChainErrorCode", static_cast<int>(chain.TrustStatus.dwErrorStatus));
    response.setInt(L"ChainInfoCode", static_cast<int>(chain.TrustStatus.dwInfoStatus));
    response.setInt(L"PolicyErrorCode", static_cast<int>(status.dwError));
    return false;
}

}  // namespace CORE
