#pragma once

#include <relaymesh/auth_package.h>
#include <sspi.h>

#include <functional>

namespace CORE {

/// What the packages that run on one of Windows' security providers have in common: the credentials and the context,
/// one round of the handshake, the two forms of a packet, and the reporting of failures.
class ProviderPackage : public AuthPackage {
public:
    ProviderPackage(const ProviderPackage&) = delete;
    ProviderPackage& operator=(const ProviderPackage&) = delete;
    ~ProviderPackage() override;

protected:
    enum class Round { Failed, MoreTokens, Complete };

    /// Calls InitializeSecurityContext or AcceptSecurityContext. `previous` is null in the first round, and so is
    /// `input` where there is no token yet.
    using ContextCall =
        std::function<SECURITY_STATUS(CtxtHandle* previous, SecBufferDesc* input, SecBufferDesc* output)>;

    ProviderPackage() = default;

    /// Fills `credentials_` and `providerInfo_`. `use` is SECPKG_CRED_INBOUND or SECPKG_CRED_OUTBOUND.
    bool acquireCredentials(const wchar_t* principal, const wchar_t* provider, unsigned long use, void* authData);

    /// One round of the handshake, logged under `function` if it fails. `out` receives the token to send.
    Round runRound(const wchar_t* function, MsgBinary* in, MsgBinary& out, const ContextCall& call);

    /// Whether `attributes_` has all of the `required` bits; if not, fails with a warning.
    bool requireAttributes(unsigned long required, bool server);

    /// Hand the result of EncryptMessage and of DecryptMessage to the caller of wrap() and unwrap() in the form it
    /// chose.
    bool deliverWrapped(const SecBuffer& front, const SecBuffer& back, MsgBinary& data, MsgBinary* header,
                        MsgBinary* trailer);
    bool deliverPlain(const SecBuffer& result, MsgBinary& data, MsgBinary* plain);

    /// Sizes `buffer`, or fails for lack of memory.
    bool allocate(MsgBinary& buffer, size_t size);

    /// True for SEC_E_OK; any other status is logged under `function` and recorded.
    bool succeeded(const wchar_t* function, SECURITY_STATUS status);

    /// Records a status as the package's and the thread's last error, and returns false.
    bool fail(unsigned long status);
    virtual bool failOutOfMemory() { return fail(ERROR_NOT_ENOUGH_MEMORY); }

    /// For a call whose failure changes nothing.
    static void logIfFailed(const wchar_t* function, SECURITY_STATUS status);

    static SecBuffer describe(unsigned long type, MsgBinary& bytes) {
        return {static_cast<unsigned long>(bytes.size), type, bytes.data};
    }
    template <unsigned long kCount>
    static SecBufferDesc describe(SecBuffer (&buffers)[kCount]) {
        return {SECBUFFER_VERSION, kCount, buffers};
    }

    [[nodiscard]] bool hasContext() const { return hasContext_; }

    CredHandle credentials_{};
    SecPkgInfoW* providerInfo_ = nullptr;
    CtxtHandle context_{};
    unsigned long attributes_ = 0;  ///< Granted by the last round.
    TimeStamp expiry_{};

private:
    bool hasCredentials_ = false;
    bool hasContext_ = false;
};

}  // namespace CORE
