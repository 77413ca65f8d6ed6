/// Which certificates can log a user on.
#pragma once

#include <relaymesh/smartcard.h>

namespace CORE::smartcard {

/// What the caller asks for beyond the fixed checks. An empty member lets everything pass.
struct CertificateFilter {
    corestrvec<wchar_t> userPrincipalNames;
    wstr subject;
    wstr thumbprint;
    corestrvec<wchar_t> issuers;
};

/// The log says why not.
bool IsValidCertificate(PCCERT_CONTEXT certificate, const CertificateFilter& filter);

/// A switch of the policy of Windows' own smart-card credential provider, read afresh.
bool credentialPolicy(const wchar_t* name, const wchar_t* fallback);

}  // namespace CORE::smartcard
