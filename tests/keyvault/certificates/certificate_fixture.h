// A running key vault with an empty store "MY", and the binary forms of the certificate operations.
#pragma once

#include "tests/keyvault/vault_fixture.h"
#include "tests/support/test_certificates.h"

namespace support {

using Blobs = std::vector<std::string>;

class CertificateTest : public VaultTest {
protected:
    CertificateTest() { deleteStore(L"MY"); }
};

inline std::string asText(CORE::ByteView bytes) {
    return {bytes.begin(), bytes.end()};
}

/// A self-signed certificate with a small key, installed.
TestCertificate installed(CertificateOrder order, const Placement& placement);

/// The encodings of the certificates, and of those that a store holds now.
Blobs encodings(const std::vector<TestCertificate>& certificates);
Blobs contentOf(const std::wstring& store);

/// A little-endian 32-bit number.
std::string word(size_t number);

/// A count, and each entry behind its size.
std::string listOf(const Blobs& entries);
Blobs entriesOf(const std::string& list);

/// The key container that the store's certificate with this encoding names.
std::wstring containerOf(const std::string& der, const std::wstring& store = L"MY");
bool machineKeyExists(const std::wstring& container);

/// The private key that the vault hands out for a certificate; empty when it refuses.
std::string keyOf(const std::string& der, const std::wstring& store = L"MY");

/// Has openssl sign with the key and verify with the certificate.
bool keyFits(const std::string& key, const std::string& der);

}  // namespace support
