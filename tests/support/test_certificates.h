// Certificates that the openssl command makes while a test runs, and the way into the machine's stores.
//
//     const auto root = support::TestCertificate::authority("/CN=Test Root");
//     const auto leaf = root.issue({.subject = "/CN=host", .extensions = "extendedKeyUsage=serverAuth"});
//     root.install({.store = L"Root", .withKey = false});
//     leaf.install({.friendlyName = L"Web"});
//
// A chain engine sees the stores as they were when it was made: install authorities before the first chain is built.
#pragma once

#include <string>
#include <vector>

#include "libs/common/bytes.h"
#include "libs/common/crypto_handles.h"

namespace support {

inline const std::string kAuthorityExtensions = "basicConstraints=critical,CA:TRUE\nkeyUsage=keyCertSign,cRLSign";

struct CertificateOrder {
    std::string subject;  ///< as openssl writes it: "/O=Firm/CN=host"
    int fromDay = -1;     ///< the validity, in days from the start of this process
    int toDay = 30;
    std::string extensions;  ///< lines of an openssl extension section
    std::string serial;      ///< hexadecimal, an even number of digits; random if empty
    int bits = 2048;
};

struct Placement {
    std::wstring store = L"MY";
    std::wstring friendlyName;  ///< none if empty
    bool withKey = true;
    bool exportable = true;
    std::wstring container;  ///< one of its own if empty
    DWORD location = CERT_SYSTEM_STORE_LOCAL_MACHINE;
};

/// A failure to make or install one is thrown as std::runtime_error.
class TestCertificate {
public:
    static TestCertificate selfSigned(const CertificateOrder& order);
    static TestCertificate authority(const std::string& subject);

    [[nodiscard]] TestCertificate issue(const CertificateOrder& order) const;

    /// Installs a revocation list, signed by this certificate, in the machine's store "CA". It is list.pem in `folder`.
    void revoke(const std::vector<TestCertificate>& issued) const;

    /// Adds it to a system store, and its key to a CryptoAPI container of the same location.
    void install(const Placement& placement = {}) const;

    /// A context that belongs to no store and knows of no key.
    [[nodiscard]] CORE::UniqueCertificate context() const;

    /// Least significant byte first, as Windows holds it.
    [[nodiscard]] CORE::Bytes serialNumber() const;

    std::wstring folder;  ///< holds cert.pem, cert.der and key.pem
    CORE::Bytes der;
    CORE::Bytes privateKey;  ///< a CryptoAPI PRIVATEKEYBLOB

private:
    static TestCertificate make(const CertificateOrder& order, const TestCertificate* issuer);
};

/// The certificates that a system store of the machine holds now, in its order.
std::vector<CORE::UniqueCertificate> certificatesIn(const std::wstring& store);

/// Deletes a system store of the machine. The keys stay.
void deleteStore(const std::wstring& store);

}  // namespace support
