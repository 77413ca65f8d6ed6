/// Signing a PKCS #10 certificate request with a key of the vault. Any thread; a result belongs to one.
#pragma once

#include <relaymesh/property_bag.h>

#include <algorithm>

#include "libs/common/crypto_handles.h"
#include "libs/common/secret_bytes.h"

namespace CORE {

/// A signed request in DER, wiped when it goes.
class Pkcs10Data {
public:
    [[nodiscard]] const uint8_t* data() const { return bytes_.data(); }
    [[nodiscard]] size_t size() const { return bytes_.size(); }
    void reverse() { std::ranges::reverse(bytes_); }

    /// A failure leaves this empty and is explained in `response`.
    bool signAndEncode(NCRYPT_KEY_HANDLE key, DWORD encoding, const char* structType, const CERT_REQUEST_INFO& info,
                       CRYPT_ALGORITHM_IDENTIFIER algorithm, PropertyBag& response);

private:
    SecretBytes bytes_;
};

/// Puts the key's own public half into `request`, the part that is to be signed, and signs it. `hashName` is a CNG name
/// or the identifier of a signature algorithm; SHA-256 if empty. A failure is explained in `response`.
bool SignPkcs10Request(BCRYPT_KEY_HANDLE key, const mstr& hashName, ByteView request, Pkcs10Data& out,
                       PropertyBag& response);

}  // namespace CORE
