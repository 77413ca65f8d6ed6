/// The two values that all components must share to read each other's data. Each is read when it is used, by any
/// thread.
#pragma once

#include <relaymesh/property_bag.h>

#include "libs/common/secret_bytes.h"

namespace CORE {

/// The pass phrase of "SECURITYMGRSSO". There is no default: without the setting this fails, naming it in `response`.
bool readSsoPassPhrase(SecretBytes& passPhrase, PropertyBag& response);

/// The salt of the identifiers of contexts. It is no secret and has a default; a malformed setting fails.
bool readIdSalt(SecretBytes& salt, PropertyBag& response);

}  // namespace CORE
