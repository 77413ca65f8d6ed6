#pragma once

#include "security/tls/auth_ssl.h"

namespace CORE {

/// The package "TICKETSSL". Only the server shows a certificate, and the client believes the one whose thumbprint it
/// was given, as its third credential text: "SHA-256|9f:86:...". The negotiation then admits the client by its ticket.
class AuthTICKETSSL final : public AuthSSL {
public:
    static AuthPackage* create() { return new AuthTICKETSSL; }

    bool serverSetup(bool& done) override;
    bool clientSetup(const wchar_t* first, const wchar_t* second, const wchar_t* thumbprintSpec) override;

private:
    bool verifyPeer(Side side) override { return side == Side::Server || verifyServerThumbprint(); }
    bool verifyServerThumbprint();

    wstr algorithm_;
    wstr thumbprint_;
};

}  // namespace CORE
