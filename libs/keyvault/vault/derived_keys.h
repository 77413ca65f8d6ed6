/// Encryption with an AES key that PBKDF2 derives from a master key, a context, or one of two fixed names.
///
/// The request has "hashAlgorithm", "iterations" and perhaps a "transform" with "KP_IV". Any thread may call; a vault
/// is needed, and its gate entered, for every name but the fixed two, whose data must be whole AES blocks.
#pragma once

#include <relaymesh/property_bag.h>

#include "libs/common/secret_bytes.h"
#include "libs/keyvault/common/key_name.h"

namespace CORE {

class KeyVault;

/// Its password is the pass phrase that all components share.
inline constexpr wchar_t kSsoKeyName[] = L"SECURITYMGRSSO";
/// Its password is random and never leaves the process.
inline constexpr wchar_t kSessionKeyName[] = L"SECURITYMGRSESS";

/// The salt is the request's "saltBytes", or "saltLength" random bytes. Answers "salt" and "gen".
bool encipherWithDerivedKey(KeyName& name, const PropertyBag& request, PropertyBag& response, ByteView data,
                            SecretBytes& out, KeyVault* vault);

/// The salt is the request's "salt".
bool decipherWithDerivedKey(KeyName& name, const PropertyBag& request, PropertyBag& response, ByteView data,
                            SecretBytes& out, KeyVault* vault);

}  // namespace CORE
