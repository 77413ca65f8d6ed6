#pragma once

#include "libs/common/crypto_handles.h"
#include "security/provider_package.h"

#include <schannel.h>

namespace CORE {

/// The base of the TLS packages: a handshake through Windows' secure channel, then one record for each packet. Which
/// certificates are shown, and which are believed, is the subclass's matter. Its set-up calls one of the three
/// credential functions; before that every step fails.
class AuthSSL : public ProviderPackage {
public:
    bool serverStep(MsgBinary& in, MsgBinary& out, bool& done) override;
    bool clientStep(MsgBinary* in, MsgBinary& out, bool& done) override;

    bool unwrap(MsgBinary& data, MsgBinary* plain) override;
    bool wrap(MsgBinary& data, MsgBinary* header, MsgBinary* trailer) override;

    void getCapabilities(PropertyBag& out) override;

protected:
    enum class Side { Client, Server };

    /// With a `rootStore` the client is asked for a certificate. Neither handle need outlive the call.
    bool serverCredentials(PCCERT_CONTEXT certificate, HCERTSTORE rootStore, DWORD extraFlags);
    bool clientCredentials();
    /// With `serverMustAuthenticate` mutual authentication is asked for and required, else the supplied credentials.
    bool clientCertCredentials(PCCERT_CONTEXT certificate, bool serverMustAuthenticate);

    /// Decides, when `side` has completed the handshake, whether to believe the peer.
    virtual bool verifyPeer(Side side) = 0;

    /// For `verifyPeer`: the certificate whose key the peer has shown that it holds.
    SECURITY_STATUS queryPeerCertificate(UniqueCertificate& certificate);

private:
    static constexpr unsigned long kProtection =
        ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY;

    bool acquire(Side side, PCCERT_CONTEXT certificate, HCERTSTORE rootStore, DWORD flags);
    bool step(Side side, MsgBinary* in, MsgBinary& out, bool& done);
    bool prepareRecords();
    bool failOutOfMemory() override;

    unsigned long requested_ = kProtection;
    unsigned long required_ = kProtection;
    SecPkgContext_StreamSizes sizes_{};
    MsgBinary header_;   ///< The sending side's own, reused for every record,
    MsgBinary trailer_;  ///< like this one.
};

}  // namespace CORE
