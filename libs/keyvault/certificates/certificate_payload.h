/// The encryption of a certificate list for an export blob, whose header names the key and how to derive from it.
///
/// For a key of the vault the payload is the ciphertext. For "SECURITYMGRSSO", which other components read too:
///
///     "{SSO-AES:1}" | base64 of (8 bytes of salt | ciphertext of (0x1B ... 0x1B 0x00 | list))
///
/// where the 1 to 16 bytes before the list make whole blocks. Both functions enter the vault's gate, so the caller must
/// be outside it. A failure is explained in `response`, unless the gate is closed.
#pragma once

#include <relaymesh/property_bag.h>

#include "libs/common/secret_bytes.h"

namespace CORE {

/// Adds to `header` what the recipient needs.
bool sealCertificateList(ByteView list, PropertyBag& header, Bytes& payload, PropertyBag& response);

bool openCertificateList(ByteView payload, const PropertyBag& header, SecretBytes& list, PropertyBag& response);

}  // namespace CORE
