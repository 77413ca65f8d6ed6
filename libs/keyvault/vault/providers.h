/// Algorithm providers that a request names, and random bytes from them. Any thread. Failures are logged and explained
/// in `response`.
#pragma once

#include <relaymesh/property_bag.h>

#include "libs/common/crypto_handles.h"
#include "libs/common/secret_bytes.h"

namespace CORE {

void closeAlgorithmProvider(BCRYPT_ALG_HANDLE handle);
using AlgorithmProvider = Unique<BCRYPT_ALG_HANDLE, closeAlgorithmProvider>;

/// Whether the call succeeded; if not, the error is "<call> FAILED, status=...".
bool reportStatus(NTSTATUS status, const wchar_t* call, PropertyBag& response);

/// An empty `algorithm` succeeds with no handle; an empty `provider` is the default one.
bool openAlgorithmProvider(const wstr& algorithm, const wstr& provider, bool hmac, PropertyBag& response,
                           AlgorithmProvider& handle);

/// As many random bytes as `entropy` has, which is mixed in; without any, the request's "length".
bool getRandom(const PropertyBag& request, PropertyBag& response, ByteView entropy, SecretBytes& out);
bool setRandomSeed(const PropertyBag& request, PropertyBag& response, ByteView seed);

}  // namespace CORE
