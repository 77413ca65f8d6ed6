#include "security/tls/auth_cert_ssl.h"

#include <relaymesh/log.h>
#include <relaymesh/product.h>

#include <algorithm>

#include "libs/common/last_error_text.h"
#include "security/tls/cert_name.h"
#include "security/tls/own_certificate.h"

namespace CORE {
namespace {

constexpr int kQueryPeerCertificate = 1;

/// Whether a client's own certificate must be in the trusted store, and its issuer counts for nothing.
bool inZaziMode() {
    return wstr::readRegistryPolicyOverride(productRegPath() + L"\\Authenticate\\CERTSSL-ZaziMode", L"FALSE").toBool();
}

/// Whether a client believes only a server whose certificate chains to its trusted store.
bool checksServer() {
    return wstr::readRegistryPolicyOverride(productRegPath() + L"\\CertSsl_EnableClientCheckOfServerCert", L"false")
        .toBool();
}

/// Up to and including hExclusiveTrustedPeople: the form that every supported system knows.
constexpr DWORD kEngineConfigSize = 80;
static_assert(sizeof(CERT_CHAIN_ENGINE_CONFIG) >= kEngineConfigSize);

/// The SSL policy's check of the host name, which wininet.h calls SECURITY_FLAG_IGNORE_CERT_CN_INVALID.
constexpr DWORD kIgnoreServerName = 0x1000;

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
    if (!certificate) return false;
    if (checksServer() && !(trusted_ = openClientRootStore(setup_))) return false;
    return clientCertCredentials(certificate.get(), /*serverMustAuthenticate=*/static_cast<bool>(trusted_));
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
    const bool believed = server ? hasTrustedIssuer(issuer) : !trusted_ || chainsToTrustedRoot();
    if (!believed) return false;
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

/// The standard check of a server's certificate, with the trusted store in place of the machine's roots. No name is
/// compared: a client knows its server by an address, which the certificate that the key vault makes does not name.
bool AuthCERTSSL::chainsToTrustedRoot() const {
    CERT_CHAIN_ENGINE_CONFIG config{.cbSize = kEngineConfigSize, .hExclusiveRoot = trusted_.get()};
    const char* serverUsage[] = {szOID_PKIX_KP_SERVER_AUTH};
    CERT_CHAIN_PARA parameters{.cbSize = sizeof parameters,
                               .RequestedUsage = {USAGE_MATCH_TYPE_AND, {1, const_cast<char**>(serverUsage)}}};
    UniqueChainEngine engine;
    UniqueCertChain chain;
    if (!CertCreateCertificateChainEngine(&config, engine.put()) ||
        !CertGetCertificateChain(engine.get(), peerCertificate_.get(), nullptr, nullptr, &parameters, 0, nullptr,
                                 chain.put())) {
        SysMessage(kWarn, L"AuthCERTSSL: cannot build the chain of the server cert, error=%s", lastErrorText());
        return false;
    }
    SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{
        .cbSize = sizeof ssl, .dwAuthType = AUTHTYPE_SERVER, .fdwChecks = kIgnoreServerName};
    CERT_CHAIN_POLICY_PARA policy{.cbSize = sizeof policy, .pvExtraPolicyPara = &ssl};
    CERT_CHAIN_POLICY_STATUS status{.cbSize = sizeof status};
    if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &status)) {
        status.dwError = GetLastError();
    }
    if (status.dwError == 0) return true;
    SysMessage(kWarn, L"AuthCERTSSL: server cert does not chain to our trusted store, PeerCertSubjectName=%s, error=%s",
               displayName(peerCertificate_.get(), CERT_NAME_SIMPLE_DISPLAY_TYPE), wstr::formatError(status.dwError));
    return false;
}

bool AuthCERTSSL::isInTrustedStore() const {
    const UniqueCertificate stored{CertFindCertificateInStore(trusted_.get(), X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                              peerCertificate_.get(), nullptr)};
    // Anybody can make a certificate with another's issuer and serial number, so no looser match may count.
    return stored && std::ranges::equal(encodingOf(stored), encodingOf(peerCertificate_));
}

}  // namespace CORE
