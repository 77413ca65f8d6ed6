// Negotiate, as TLS with a pre-shared key. The client's first token says who it claims to be, the handshake proves
// that both sides hold that logon's key, and the claim is bound into the handshake as the key's identity.
#include "wine/host_call.h"
#include "wine/sspi/accounts.h"
#include "wine/sspi/provider.h"

namespace standin {
namespace {

using CORE::ByteReader;
using CORE::Bytes;
using CORE::ByteSpan;
using CORE::ByteView;
using CORE::UniqueHandle;

constexpr ULONG kMaxToken = 4096;
// Requests outside this set are dropped and so not reported as granted. The server's ASC_REQ flags
// have the same bits for these four, which lets one mask serve both sides.
constexpr ULONG kAttributes =
    ISC_REQ_MUTUAL_AUTH | ISC_REQ_REPLAY_DETECT | ISC_REQ_SEQUENCE_DETECT | ISC_REQ_CONFIDENTIALITY;

/// What precedes the data of a protected message.
struct Signature {
    // Travels with the message, so that the receiver knows whether the data was encrypted or only
    // tagged.
    uint32_t quality;
    uint8_t tag[kSealTagSize];
};

/// The claim is the first letter, then for an account its name in UTF-8.
enum Claim : char { kAdministrator = 'A', kPlainUser = 'U', kAccount = '=' };

// The client fills it when it acquires credentials. The server starts with an empty one and fills
// it from the claim it receives.
struct Logon {
    std::string claim;
    Bytes key;
    Rights rights = Rights::User;
    std::wstring account;  ///< On the server; empty for the prefix's user.
};

// Builds the group's SID in its own buffer, which therefore lives only as long as this object.
struct Administrators {
    Administrators() {
        DWORD size = sizeof sid;
        CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size);
    }

    alignas(SID) uint8_t sid[SECURITY_MAX_SID_SIZE];
};

Logon logonOfCaller() {
    BOOL administrator = FALSE;
    // A null token means the thread's impersonation token, or the process's if there is none. If
    // the check fails, the caller counts as a plain user.
    CheckTokenMembership(nullptr, Administrators{}.sid, &administrator);
    return {{administrator ? kAdministrator : kPlainUser}, keyOfCurrentUser()};
}

// The identity's strings come with lengths and need no terminator, hence the views. User "Ann" of
// domain "Corp" claims `=CORP\ANN`, and the key is derived from the same capitalised name that the
// server looks up.
Logon logonOf(const SEC_WINNT_AUTH_IDENTITY_W& identity) {
    const auto text = [](const unsigned short* characters, ULONG length) {
        return std::wstring_view{reinterpret_cast<const wchar_t*>(characters), length};
    };
    const std::wstring name =
        accountName(text(identity.Domain, identity.DomainLength), text(identity.User, identity.UserLength));
    char utf8[256]{};
    // The claim's length has to fit in one byte. At most 254 bytes are written here, and with the
    // leading `=` that makes 255.
    WideCharToMultiByte(CP_UTF8, 0, name.c_str(), -1, utf8, sizeof utf8 - 2, nullptr, nullptr);
    return {char{kAccount} + std::string{utf8}, keyOfPassword(name, text(identity.Password, identity.PasswordLength))};
}

/// The logon whose key a client with this claim must hold; without a key when there is none.
Logon logonClaimed(const std::string& claim) {
    if (claim == std::string{kAdministrator}) return {claim, keyOfCurrentUser(), Rights::Administrator};
    if (claim == std::string{kPlainUser}) return {claim, keyOfCurrentUser(), Rights::User};
    if (!claim.starts_with(kAccount)) return {};
    wchar_t name[256]{};
    // One element is held back, so the zeroed array stays terminated even if the text fills the
    // rest.
    MultiByteToWideChar(CP_UTF8, 0, claim.c_str() + 1, -1, name, std::size(name) - 1);
    const auto account = findAccount(name);
    return account ? Logon{claim, account->key, account->rights, name} : Logon{};
}

// Makes the token that the server will impersonate from its own process's token. An empty result
// is no error here; `impersonate` reports it later.
UniqueHandle tokenWith(Rights rights) {
    UniqueHandle process, restricted, token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, process.put())) return {};
    if (rights == Rights::User) {
        Administrators administrators;
        // A group listed for disabling stays in the token for deny entries only, so it no longer
        // grants access.
        SID_AND_ATTRIBUTES group{administrators.sid, 0};
        if (!CreateRestrictedToken(process.get(), 0, 1, &group, 0, nullptr, 0, nullptr, restricted.put())) return {};
    }
    // Impersonation needs a token of the impersonation type, while both sources are primary
    // tokens.
    DuplicateTokenEx((restricted ? restricted : process).get(), TOKEN_QUERY | TOKEN_IMPERSONATE, nullptr,
                     SecurityImpersonation, TokenImpersonation, token.put());
    return token;
}

// Holds one side's logon and, on the server, the token for the client. The TLS session is opened
// in the first step rather than in the constructor, because the server learns which key to use
// from the client's first token.
class NegotiateContext : public Context {
public:
    NegotiateContext(bool server, Logon logon, ULONG requested)
        : server_{server}, logon_{std::move(logon)}, attributes_{requested & kAttributes} {}

    SECURITY_STATUS step(ByteView input, Bytes& output) override {
        if (!session_) {
            // The client puts its claim into the output first and the handshake bytes are appended
            // behind it. The server cuts the claim off `input`, so the handshake below sees only
            // TLS bytes. Swapping the order would break both.
            if (const SECURITY_STATUS status = server_ ? readClaim(input) : writeClaim(output)) return status;
            const TlsSetup setup{.server = server_, .sharedKey = toHost(logon_.key), .identity = logon_.claim.c_str()};
            session_.reset(RMX_HOST(tlsOpen)(&setup));
            if (!session_) return SEC_E_INTERNAL_ERROR;
        }
        const SECURITY_STATUS status = shakeHands(input, output, SEC_E_LOGON_DENIED);
        // An unfinished handshake with nothing to send would leave both sides waiting for each
        // other.
        if (status == SEC_I_CONTINUE_NEEDED && output.empty()) return SEC_E_INVALID_TOKEN;
        // Made only after the peer has proved that it holds the key. A client never gets a token,
        // so its `impersonate` fails.
        if (status == SEC_E_OK && server_) token_ = tokenWith(logon_.rights);
        return status;
    }

    ULONG grantedAttributes() const override { return attributes_; }

    SECURITY_STATUS query(ULONG attribute, void* result) override {
        switch (attribute) {
            // The block size of 0 tells callers that no padding is needed. The other sizes are the
            // room that `encrypt` demands of the token buffer.
            case SECPKG_ATTR_SIZES:
                *static_cast<SecPkgContext_Sizes*>(result) = {kMaxToken, sizeof(Signature), 0, sizeof(Signature)};
                return SEC_E_OK;
            // The caller receives its own copy of the description and must free it with
            // FreeContextBuffer.
            case SECPKG_ATTR_NEGOTIATION_INFO:
                *static_cast<SecPkgContext_NegotiationInfoW*>(result) = {copyOf(kNegotiate.description),
                                                                         SECPKG_NEGOTIATION_COMPLETE};
                return SEC_E_OK;
            default: return SEC_E_UNSUPPORTED_FUNCTION;
        }
    }

    // Protects the data in its own buffer and puts the signature into the separate token buffer.
    // Quality 0 encrypts and tags; SECQOP_WRAP_NO_ENCRYPT leaves the data readable and only tags
    // it.
    SECURITY_STATUS encrypt(ULONG quality, std::span<SecBuffer> buffers) override {
        SecBuffer* token = findBuffer(buffers, SECBUFFER_TOKEN);
        const SecBuffer* data = findBuffer(buffers, SECBUFFER_DATA);
        if (!token || !data) return SEC_E_INVALID_TOKEN;
        if (token->cbBuffer < sizeof(Signature)) return SEC_E_BUFFER_TOO_SMALL;
        if (quality != 0 && quality != SECQOP_WRAP_NO_ENCRYPT) return SEC_E_QOP_NOT_SUPPORTED;

        Signature signature{.quality = quality};
        if (!RMX_HOST(tlsSeal)(session_.get(), bytesOf(*data).data(), data->cbBuffer, quality == 0, signature.tag)) {
            return SEC_E_ENCRYPT_FAILURE;
        }
        CORE::ByteWriter{bytesOf(*token)}.littleEndian(signature);
        // The buffer may have been larger, and the caller sends as many bytes as this says.
        token->cbBuffer = sizeof signature;
        if (SecBuffer* padding = findBuffer(buffers, SECBUFFER_PADDING)) padding->cbBuffer = 0;
        return SEC_E_OK;
    }

    // Expects one stream buffer with the signature followed by the data. With a signature of n
    // bytes, a stream of n + 10 leaves a body of 10. The data buffer is then pointed into the
    // stream, so it is valid only as long as the stream's memory.
    SECURITY_STATUS decrypt(std::span<SecBuffer> buffers, ULONG& quality) override {
        const SecBuffer* stream = findBuffer(buffers, SECBUFFER_STREAM);
        SecBuffer* data = findBuffer(buffers, SECBUFFER_DATA);
        if (!stream || !data || stream->cbBuffer < sizeof(Signature)) return SEC_E_INVALID_TOKEN;

        auto signature = ByteReader{bytesOf(*stream)}.littleEndian<Signature>();
        const ByteSpan body = bytesOf(*stream).subspan(sizeof signature);
        const bool encrypted = signature.quality == 0;
        // An unknown quality is refused like a wrong tag. Both returns leave the caller's data
        // buffer and quality unchanged.
        if ((!encrypted && signature.quality != SECQOP_WRAP_NO_ENCRYPT) ||
            !RMX_HOST(tlsUnseal)(session_.get(), body.data(), body.size(), encrypted, signature.tag)) {
            return SEC_E_MESSAGE_ALTERED;
        }
        *data = bufferOver(body, SECBUFFER_DATA);
        quality = signature.quality;
        return SEC_E_OK;
    }

    SECURITY_STATUS impersonate() override {
        // An empty account name means the prefix's user, whose real name is then reported.
        return token_ && impersonateAccount(token_.get(), logon_.account) ? SEC_E_OK : SEC_E_NO_IMPERSONATION;
    }

private:
    // Writes one byte of length, then the claim: `=CORP\ANN` is sent as a 9 and its nine
    // characters.
    SECURITY_STATUS writeClaim(Bytes& token) const {
        token.push_back(static_cast<uint8_t>(logon_.claim.size()));
        token.insert(token.end(), logon_.claim.begin(), logon_.claim.end());
        return SEC_E_OK;
    }

    // Takes what `writeClaim` wrote and leaves the rest in `token` for the handshake. A length
    // that reaches past the end is an invalid token; an unknown account is a refused logon.
    SECURITY_STATUS readClaim(ByteView& token) {
        ByteReader in{token};
        const ByteView claim = in.take(in.bigEndian<uint8_t>());
        if (in.failed()) return SEC_E_INVALID_TOKEN;
        token = in.takeRest();
        logon_ = logonClaimed({claim.begin(), claim.end()});
        return logon_.key.empty() ? SEC_E_LOGON_DENIED : SEC_E_OK;
    }

    bool server_;
    Logon logon_;
    ULONG attributes_;
    UniqueHandle token_;
};

class NegotiateCredentials : public Credentials {
public:
    NegotiateCredentials(ULONG use, Logon logon) : use_{use}, logon_{std::move(logon)} {}

    std::unique_ptr<Context> newContext(bool server, ULONG requested) const override {
        // A bit test, so credentials acquired for both directions can serve either side. Each
        // context gets its own copy of the logon.
        if (!(use_ & (server ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND))) return nullptr;
        return std::make_unique<NegotiateContext>(server, logon_, requested);
    }

private:
    ULONG use_;
    Logon logon_;
};

// Only outbound use needs a logon. For inbound use alone it stays empty and the identity is
// ignored, since the server takes the logon from each client's claim.
SECURITY_STATUS acquire(ULONG use, const void* authData, std::unique_ptr<Credentials>& credentials) {
    Logon logon;
    if (use & SECPKG_CRED_OUTBOUND) {
        const auto* identity = static_cast<const SEC_WINNT_AUTH_IDENTITY_W*>(authData);
        // `logonOf` reads the strings as UTF-16, so an identity in another form has to be refused
        // before it.
        if (identity && identity->Flags != SEC_WINNT_AUTH_IDENTITY_UNICODE) return SEC_E_UNKNOWN_CREDENTIALS;
        logon = identity ? logonOf(*identity) : logonOfCaller();
        if (logon.key.empty()) return SEC_E_NO_CREDENTIALS;
    }
    credentials = std::make_unique<NegotiateCredentials>(use, std::move(logon));
    return SEC_E_OK;
}

}  // namespace

// Initialised at compile time, so it can be used before dynamic initialisation has run. The casts
// are there because the system's structure has non-const strings; they point to literals and must
// not be written to.
constinit const Package kNegotiate{
    {.fCapabilities = SECPKG_FLAG_INTEGRITY | SECPKG_FLAG_PRIVACY | SECPKG_FLAG_CONNECTION |
                      SECPKG_FLAG_MULTI_REQUIRED | SECPKG_FLAG_IMPERSONATION,
     .wVersion = 1,
     .wRPCID = RPC_C_AUTHN_GSS_NEGOTIATE,
     .cbMaxToken = kMaxToken,
     .Name = const_cast<wchar_t*>(L"Negotiate"),
     .Comment = const_cast<wchar_t*>(L"Stand-in on TLS with a pre-shared key")},
    acquire};

}  // namespace standin
