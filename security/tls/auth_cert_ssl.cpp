#include "security/tls/auth_cert_ssl.h"

#include <relaymesh/log.h>
#include <relaymesh/product.h>

#include <algorithm>

#include "security/tls/cert_name.h"
#include "security/tls/own_certificate.h"

namespace CORE {
namespace {

constexpr int kQueryPeerCertificate = 1;

/// Whether a client's own certificate must be in the trusted store, and its issuer counts for nothing.
bool inZaziMode() {
    return wstr::readRegistryPolicyOverride(productRegPath() + L"\\Authenticate\\CERTSSL-ZaziMode", L"FALSE").toBool();
}

ByteView encodingOf(const UniqueCertificate& certificate) {
    return {certificate->pbCertEncoded, certificate->cbCertEncoded};
}

}  // namespace

bool AuthCERTSSL::serverSetup(bool& done) {
    done = false;
    UniqueCertStore trusted = openClientRootStore(setup_);
    const UniqueCertificate certificate = trusted ? selectOrCreateServerCertificate(setup_) : UniqueCertificate{};
    if (!certificate) return false;
    trusted_ = std::move(trusted);
    return serverCredentials(certificate.get(), trusted_.get(), setup_.getInt(L"clientCertFlags", 0));
}

bool AuthCERTSSL::clientSetup(const wchar_t* /*first*/, const wchar_t* /*second*/, const wchar_t* /*third*/) {
    const UniqueCertificate certificate = selectClientCertificate(setup_);
    return certificate && clientCertCredentials(certificate.get());
}

void AuthCERTSSL::queryInfo(int what, PropertyBag& out) {
    if (what == kQueryPeerCertificate)
        out.setInt64(L"pPeerCertContext", reinterpret_cast<intptr_t>(peerCertificate_.get()));
}

bool AuthCERTSSL::verifyPeer(Side side) {
    const bool server = side == Side::Server;
    if (const SECURITY_STATUS status = queryPeerCertificate(peerCertificate_)) {
        SysMessage(kWarn, L"AuthCERTSSL: QueryContextAttributes %s cert FAILED, status=%s",
                   server ? L"client" : L"server", wstr::formatError(status));
        return false;
    }
    if (const LONG when = CertVerifyTimeValidity(nullptr, peerCertificate_->pCertInfo)) {
        SysMessage(kWarn, L"AuthCERTSSL: peer cert %s", when > 0 ? L"has expired" : L"is not yet valid");
        return false;
    }
    if (server && inZaziMode()) return isPinned();

    const wstr issuer = displayName(peerCertificate_.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG);
    if (server && !hasTrustedIssuer(issuer)) return false;
    SysMessage(kDebug, L"CERTSSL %s auth verified ok, PeerCertIssuedBy=%s", server ? L"server" : L"client", issuer);
    return true;
}

bool AuthCERTSSL::isPinned() const {
    const wstr subject = displayName(peerCertificate_.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE);
    if (!isInTrustedStore()) {
        SysMessage(kWarn, L"AuthCERTSSL: incoming Zazi cert not in our store, PeerCertSubjectName=%s", subject);
        return false;
    }
    SysMessage(kDebug, L"CERTSSL Zazi server auth verified ok, PeerCertSubjectName=%s", subject);
    return true;
}

bool AuthCERTSSL::hasTrustedIssuer(const wstr& issuerName) const {
    UniqueCertificate issuer;
    do {
        // Each check that passes clears its flag.
        DWORD failedChecks = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG;
        issuer.reset(
            CertGetIssuerCertificateFromStore(trusted_.get(), peerCertificate_.get(), issuer.release(), &failedChecks));
        if (issuer && failedChecks == 0) return true;
    } while (issuer);

    if (GetLastError() != static_cast<DWORD>(CRYPT_E_SELF_SIGNED)) {
        SysMessage(kWarn,
                   L"AuthCERTSSL: incoming issuer '%s' cert is not in our store or has invalid signature or validity",
                   issuerName);
        return false;
    }
    if (isInTrustedStore()) return true;
    SysMessage(kWarn, L"AuthCERTSSL: incoming issuer '%s' cert is self signed but not in our store", issuerName);
    return false;
}

bool AuthCERTSSL::isInTrustedStore() const {
    const UniqueCertificate stored{CertFindCertificateInStore(trusted_.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                              peerCertificate_.get(), nullptr)};
    // Anybody can make a certificate with another's issuer and serial number, so no looser match may count.
    return stored && std::ranges::equal(encodingOf(stored), encodingOf(peerCertificate_));
}

}  // namespace CORE
