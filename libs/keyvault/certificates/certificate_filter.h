/// Which certificates a request means. A plain value that serves one search.
#pragma once

#include <relaymesh/corestrvec.h>
#include <relaymesh/property_bag.h>

#include "libs/common/bytes.h"
#include "libs/common/crypto_handles.h"

namespace CORE {

/// What is empty restricts nothing. A friendly name decides alone.
struct CertificateFilter {
    wstr friendlyName;
    wstr subjectName;
    corestrvec<wchar_t> issuerNames;  ///< normalised; any one of them will do
    ByteView serialNumber;            ///< counts together with an issuer
    mstr intendedUse;

    /// Null for a certificate that passes; otherwise why not, in words for the trace.
    [[nodiscard]] const wchar_t* objectionTo(PCCERT_CONTEXT certificate) const;
};

}  // namespace CORE
