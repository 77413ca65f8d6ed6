/*
 * Sets up both ends of a TLS connection in which the server shows the ticket certificate and the
 * client accepts it by thumbprint, not by its issuer. The server passes no root store, so the
 * client is not asked for a certificate. The client keeps the algorithm and thumbprint from its
 * set-up text, and verifyPeer compares them with the server's certificate once the handshake is
 * complete.
 */
#include "security/tls/auth_ticket_ssl.h"

#include <relaymesh/log.h>

#include <algorithm>

#include "security/tls/ticket_certificate.h"

namespace CORE {
namespace {

struct ThumbprintAlgorithm {
    const wchar_t* name;
    const wchar_t* plainName;
    // A pointer to member selects the text to compare, so a further algorithm needs a row in the
    // table and a field in Thumbprints.
    wstr Thumbprints::* thumbprint;
    const wchar_t* traceLine;
};

constexpr ThumbprintAlgorithm kAlgorithms[] = {
    {L"SHA-1", L"SHA1", &Thumbprints::sha1, L"Using SHA1 for server thumbprint"},
    {L"SHA-256", L"SHA256", &Thumbprints::sha256, L"Using SHA256 for server thumbprint"},
};

}  // namespace

bool AuthTICKETSSL::serverSetup(bool& done) {
    done = false;
    const UniqueCertificate certificate = loadOrCreateTicketCertificate();
    return certificate && serverCredentials(certificate.get(), nullptr, 0);
}

bool AuthTICKETSSL::clientSetup(const wchar_t* /*first*/, const wchar_t* /*second*/, const wchar_t* thumbprintSpec) {
    if (!thumbprintSpec) {
        SysMessage(kError, L"Thumbprint parameters not provided, blocking channel connection.");
        return false;
    }
    // "SHA-256|9f:86" gives "SHA-256" and "9f:86". The algorithm's name is first looked up after
    // the handshake, so an unknown one still passes here.
    const corestrvec<wchar_t> parts = wstr{thumbprintSpec}.split(L'|');
    if (parts.size() < 2) {
        SysMessage(kError, L"Incorrect number of thumbprint parameters.");
        return false;
    }
    algorithm_ = parts[0];
    thumbprint_ = parts[1];
    return clientCredentials();
}

bool AuthTICKETSSL::verifyServerThumbprint() {
    SysMessage(kTrace, L"Verifying TICKETSSL server thumbprint...");
    UniqueCertificate certificate;
    if (const SECURITY_STATUS status = queryPeerCertificate(certificate)) {
        SysMessage(kWarn, L"AuthTICKETSSL: QueryContextAttributes FAILED, status=%s", wstr::formatError(status));
        return false;
    }
    const std::optional<Thumbprints> prints = thumbprintsOf(certificate.get());
    if (!prints) {
        SysMessage(kError, L"Cannot get expected certificate thumprints");
        return false;
    }
    const auto* const algorithm = std::ranges::find_if(kAlgorithms, [this](const ThumbprintAlgorithm& known) {
        return algorithm_.equalsi(known.name) || algorithm_.equalsi(known.plainName);
    });
    if (algorithm == std::end(kAlgorithms)) {
        SysMessage(kError, L"Unexpected certificate thumbprint algorithm '%s'.", algorithm_);
        return false;
    }

    const wstr& actual = (*prints).*algorithm->thumbprint;
    // Letter case does not matter but separators do: "9f86" does not match "9f:86".
    if (actual.length() != thumbprint_.length() || !actual.equalsi(thumbprint_)) return false;
    SysMessage(kTrace, L"%s", algorithm->traceLine);
    SysMessage(kTrace, L"Server thumbprint matches expected thumbprint, allowing connection.");
    return true;
}

}  // namespace CORE
