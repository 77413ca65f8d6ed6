#pragma once

#include "security/tls/auth_ssl.h"

namespace CORE {

/// The package "CERTSSL". Both sides show a certificate (own_certificate.h says which). The server believes a client
/// whose certificate was issued by, or is, one of its trusted store. The client believes any certificate that is in
/// date, unless "CertSsl_EnableClientCheckOfServerCert" is set: then only one that chains to a root of its own trusted
/// store. By default the client cannot know the certificate that a server has made for itself.
class AuthCERTSSL final : public AuthSSL {
public:
    static AuthPackage* create() { return new AuthCERTSSL; }

    void PackageSetup(PropertyBag& setup) override { setup_.attach(setup); }
    bool serverSetup(bool& done) override;
    bool clientSetup(const wchar_t* first, const wchar_t* second, const wchar_t* third) override;

    /// For 1: "pPeerCertContext", the address of the peer's certificate context, which lives as long as the package.
    void queryInfo(int what, PropertyBag& out) override;

private:
    bool verifyPeer(Side side) override;
    bool isPinned() const;
    bool hasTrustedIssuer(const wstr& issuerName) const;
    bool isInTrustedStore() const;
    bool chainsToTrustedRoot() const;

    PropertyBag setup_;
    UniqueCertificate peerCertificate_;
    UniqueCertStore trusted_;  ///< Always on the server; on the client only when it checks the server.
};

}  // namespace CORE
