#pragma once

#include "security/provider_package.h"

namespace CORE {

/// The package "SSPI": Windows' own authentication, by default through Negotiate. It encrypts every packet and lets the
/// server impersonate the client. Its credential texts are domain, user and password; without any it is the caller.
class AuthSSPI final : public ProviderPackage {
public:
    static AuthPackage* create() { return new AuthSSPI; }

    /// Each member of Settings can be given under its own name.
    void PackageSetup(PropertyBag& setup) override;

    bool serverSetup(bool& done) override;
    bool serverStep(MsgBinary& in, MsgBinary& out, bool& done) override;
    bool clientSetup(const wchar_t* domain, const wchar_t* user, const wchar_t* password) override;
    bool clientStep(MsgBinary* in, MsgBinary& out, bool& done) override;

    bool unwrap(MsgBinary& data, MsgBinary* plain) override;
    bool wrap(MsgBinary& data, MsgBinary* header, MsgBinary* trailer) override;

    bool canImpersonate() override { return true; }
    void getCapabilities(PropertyBag& out) override;
    bool Impersonate() override;
    void RevertToSelf() override;

private:
    static constexpr wchar_t kNegotiate[] = L"Negotiate";
    static constexpr unsigned long kProtection =
        ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY;

    struct Settings {
        wstr principal;
        wstr target;
        wstr packageName = kNegotiate;
        bool useSASLMethods = false;
        unsigned long neededCapabilities = SECPKG_FLAG_PRIVACY | SECPKG_FLAG_CONNECTION | SECPKG_FLAG_IMPERSONATION;
        unsigned long attributesWanted = kProtection | ISC_REQ_MUTUAL_AUTH;
        unsigned long attributesMinimum = kProtection;
        bool traceAttributes = false;
        bool networkDataRep = true;
    };

    enum class Side { Client, Server };

    bool acquire(unsigned long use, SEC_WINNT_AUTH_IDENTITY_W* identity);
    bool step(Side side, MsgBinary* in, MsgBinary& out, bool& done);
    SECURITY_STATUS callProvider(Side side, CtxtHandle* previous, SecBufferDesc* input, SecBufferDesc* output);
    bool completeContext();
    wstr negotiatedPackageName();

    Settings settings_;
    SecPkgContext_Sizes sizes_{};
    MsgBinary token_;    ///< The sending side's own, reused for every packet,
    MsgBinary padding_;  ///< like this one.
};

}  // namespace CORE
