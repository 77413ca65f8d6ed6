/// The certificate that a "TICKETSSL" server shows, and the thumbprints by which its clients know it. Any thread may
/// call these.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/property_bag.h>

#include <optional>

#include "libs/common/crypto_handles.h"

namespace CORE {

/// This computer's certificate from the machine's store; the first call that finds none creates it. Null after a
/// failure, which is logged.
[[nodiscard]] UniqueCertificate loadOrCreateTicketCertificate();

/// Pairs of lower-case hexadecimal digits with colons between them. One that cannot be computed is empty.
struct Thumbprints {
    wstr sha1;
    wstr sha256;
};

/// Nothing when neither can be computed.
[[nodiscard]] std::optional<Thumbprints> thumbprintsOf(PCCERT_CONTEXT certificate);

/// Adds what a client must be told: "ThumbprintAlgorithm" and "Thumbprint", and every thumbprint by its algorithm in
/// the sub-bag "RELAYMESHALGORITHMSUPPORTED". On failure `out` holds only an error text.
bool getAuthSSLCertificateProperties(PropertyBag& out);

}  // namespace CORE
