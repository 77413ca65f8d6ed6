// Both sides of the secure channel: TLS 1.2 with AES-GCM. A peer proves that it holds its certificate's key; whether
// the certificate is trusted is left to the caller, and a client that does not ask for that is refused.
#include "wine/sspi/provider.h"

#include <ncrypt.h>
#include <schannel.h>
#include <wincrypt.h>

#include "wine/host_call.h"

namespace standin {
namespace {

using CORE::Bytes;
using CORE::ByteSpan;
using CORE::ByteView;

constexpr ULONG kMaxToken = 24576;
constexpr ULONG kAlwaysGranted = ISC_RET_REPLAY_DETECT | ISC_RET_SEQUENCE_DETECT | ISC_RET_CONFIDENTIALITY;
constexpr DWORD kEcdhe = 0xAA06;
// An exported key that does not fit makes the export fail, and `privateKeyOf` then returns
// nothing.
constexpr DWORD kMaxKeyBlob = 16384;

// Both are empty for a client that shows no certificate.
struct Identity {
    Bytes certificate;
    Bytes privateKey;
};

/// The size of the record at the start of `bytes`; 0 when it is not all there.
size_t wholeRecordSize(ByteView bytes) {
    // The header is one byte of type, two of version and two of length. A length of 32 gives 5 +
    // 32 = 37, whatever follows in `bytes`; with only 36 bytes there the reader fails and the
    // result is 0.
    CORE::ByteReader in{bytes};
    in.skip(3);  // type and version
    in.skip(in.bigEndian<uint16_t>());
    return in.failed() ? 0 : bytes.size() - in.remaining();
}

// Steps over complete records until none is left. A record of 37 bytes followed by 3 more leaves
// those 3, so the answer is false; an empty input counts as whole.
bool holdsWholeRecords(ByteView bytes) {
    while (const size_t size = wholeRecordSize(bytes)) bytes = bytes.subspan(size);
    return bytes.empty();
}

void releaseProvider(HCRYPTPROV provider) {
    CryptReleaseContext(provider, 0);
}

/// OpenSSL needs the key itself, so it must be exportable.
Bytes privateKeyOf(PCCERT_CONTEXT certificate) {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE handle;
    DWORD kind;
    // Tells whether the handle has to be released here or belongs to the certificate's cached
    // state.
    BOOL ours;
    // The first flag keeps the provider from showing a dialog. The second also admits keys held by
    // a CNG provider, for which `kind` is CERT_NCRYPT_KEY_SPEC and the handle is of another type.
    constexpr DWORD kFlags = CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG;
    if (!CryptAcquireCertificatePrivateKey(certificate, kFlags, nullptr, &handle, &kind, &ours)) return {};

    Bytes blob(kMaxKeyBlob);
    DWORD size = kMaxKeyBlob;
    if (kind == CERT_NCRYPT_KEY_SPEC) {
        // An owner of 0 releases nothing, which is right for a handle that is not ours.
        const CORE::Unique<NCRYPT_HANDLE, NCryptFreeObject> owner{ours ? handle : 0};
        // This format has the layout of a CryptoAPI PRIVATEKEYBLOB, so both branches return the
        // same kind of blob.
        if (NCryptExportKey(handle, 0, LEGACY_RSAPRIVATE_BLOB, nullptr, blob.data(), size, &size, 0) != 0) return {};
    } else {
        const CORE::Unique<HCRYPTPROV, releaseProvider> owner{ours ? handle : 0};
        CORE::Unique<HCRYPTKEY, CryptDestroyKey> key;
        if (!CryptGetUserKey(handle, kind, key.put())) return {};
        if (!CryptExportKey(key.get(), 0, PRIVATEKEYBLOB, 0, blob.data(), &size)) return {};
    }
    // The export has replaced the room in `size` with the length used.
    blob.resize(size);
    return blob;
}

// One side of a TLS conversation. The session exists from construction on, since the certificate
// and key are known by then. Application data is handled one record at a time, and in place.
class ChannelContext : public Context {
public:
    ChannelContext(bool server, const Identity& identity, ULONG requested)
        : server_{server}, requested_{requested}, hasCertificate_{!identity.certificate.empty()} {
        const TlsSetup setup{.server = server,
                             .askForCertificate = server && (requested & ASC_REQ_MUTUAL_AUTH),
                             .certificate = toHost(identity.certificate),
                             .privateKey = toHost(identity.privateKey)};
        // A constructor has no status to return, so a session that could not be opened is reported
        // by the first `step`.
        session_.reset(RMX_HOST(tlsOpen)(&setup));
    }

    SECURITY_STATUS step(ByteView input, Bytes& output) override {
        if (!session_) return SEC_E_UNKNOWN_CREDENTIALS;
        // Checked before the session sees any of the input, so the caller can read more and pass
        // the same bytes again with the new ones behind them. Empty input is normal for a client,
        // which speaks first, but gives a server nothing to answer.
        if (!holdsWholeRecords(input) || (server_ && input.empty())) return SEC_E_INCOMPLETE_MESSAGE;
        return shakeHands(input, output, SEC_E_ILLEGAL_MESSAGE);
    }

    ULONG grantedAttributes() const override {
        // Granted only if the peer did show a certificate. This is asked after every successful
        // step, so the answer can change from no to yes during the handshake.
        const bool mutual = (requested_ & ISC_REQ_MUTUAL_AUTH) && !peerCertificate().empty();
        const bool supplied = !server_ && hasCertificate_ && (requested_ & ISC_REQ_USE_SUPPLIED_CREDS);
        return kAlwaysGranted | (mutual ? ISC_RET_MUTUAL_AUTH : 0) | (supplied ? ISC_RET_USED_SUPPLIED_CREDS : 0);
    }

    SECURITY_STATUS query(ULONG attribute, void* result) override {
        switch (attribute) {
            // The 4 is the number of buffers that `decrypt` insists on. Header, trailer and data
            // sizes are the limits that `encrypt` checks.
            case SECPKG_ATTR_STREAM_SIZES:
                *static_cast<SecPkgContext_StreamSizes*>(result) = {kTlsHeaderSize, kTlsTrailerSize, kTlsMaxRecordData,
                                                                    4, 16};
                return SEC_E_OK;
            // These values are constants and not read from the session, so they have to be kept in
            // line with what the host side negotiates.
            case SECPKG_ATTR_CONNECTION_INFO:
                *static_cast<SecPkgContext_ConnectionInfo*>(result) = {
                    .dwProtocol = static_cast<DWORD>(server_ ? SP_PROT_TLS1_2_SERVER : SP_PROT_TLS1_2_CLIENT),
                    .aiCipher = CALG_AES_256,
                    .dwCipherStrength = 256,
                    .aiHash = CALG_SHA_384,
                    .aiExch = kEcdhe,
                    .dwExchStrength = 255};
                return SEC_E_OK;
            // The caller receives a certificate context of its own and has to free it.
            case SECPKG_ATTR_REMOTE_CERT_CONTEXT: return queryPeerCertificate(*static_cast<PCCERT_CONTEXT*>(result));
            default: return SEC_E_UNSUPPORTED_FUNCTION;
        }
    }

    // Makes one record out of three buffers: the data is encrypted where it lies, with the header
    // and trailer written to theirs. The caller sends the three in that order.
    SECURITY_STATUS encrypt(ULONG, std::span<SecBuffer> buffers) override {
        SecBuffer* header = findBuffer(buffers, SECBUFFER_STREAM_HEADER);
        const SecBuffer* data = findBuffer(buffers, SECBUFFER_DATA);
        SecBuffer* trailer = findBuffer(buffers, SECBUFFER_STREAM_TRAILER);
        // One call makes one record, so longer data must be split by the caller.
        if (!header || !data || !trailer || data->cbBuffer > kTlsMaxRecordData) return SEC_E_INVALID_TOKEN;
        if (header->cbBuffer < kTlsHeaderSize || trailer->cbBuffer < kTlsTrailerSize) return SEC_E_BUFFER_TOO_SMALL;

        // The buffers may be larger than needed; the lengths are cut to what belongs to the
        // record.
        header->cbBuffer = kTlsHeaderSize;
        trailer->cbBuffer = kTlsTrailerSize;
        const bool done = RMX_HOST(tlsEncrypt)(session_.get(), bytesOf(*header).data(), bytesOf(*data).data(),
                                               data->cbBuffer, bytesOf(*trailer).data());
        return done ? SEC_E_OK : SEC_E_ENCRYPT_FAILURE;
    }

    // Decrypts the first record in the first buffer and rewrites the list to point at its parts.
    // Nothing is copied, so the results last only as long as the caller's memory.
    SECURITY_STATUS decrypt(std::span<SecBuffer> buffers, ULONG& quality) override {
        if (buffers.size() < 4 || buffers[0].BufferType != SECBUFFER_DATA) return SEC_E_INVALID_TOKEN;
        const ByteSpan stream = bytesOf(buffers[0]);
        const size_t size = wholeRecordSize(stream);
        // The buffers are still as the caller passed them, so it can append what it reads next and
        // try again.
        if (size == 0) return SEC_E_INCOMPLETE_MESSAGE;
        if (!RMX_HOST(tlsDecrypt)(session_.get(), stream.data(), size)) return SEC_E_DECRYPT_FAILURE;

        const ByteSpan record = stream.first(size);
        buffers[0] = bufferOver(record.first(kTlsHeaderSize), SECBUFFER_STREAM_HEADER);
        buffers[1] = bufferOver(record.first(size - kTlsTrailerSize).subspan(kTlsHeaderSize), SECBUFFER_DATA);
        buffers[2] = bufferOver(record.last(kTlsTrailerSize), SECBUFFER_STREAM_TRAILER);
        // Of 100 bytes with a first record of 37, the other 63 are returned here for the next
        // call. If nothing is left over, the fourth buffer stays untouched, and callers tell the
        // cases apart by its type.
        if (size < stream.size()) buffers[3] = bufferOver(stream.subspan(size), SECBUFFER_EXTRA);
        quality = 0;
        return SEC_E_OK;
    }

private:
    // Empty when the peer showed no certificate. The bytes are a view and not a copy, so use them
    // at once.
    ByteView peerCertificate() const {
        HostBytes certificate{};
        RMX_HOST(tlsPeerCertificate)(session_.get(), &certificate);
        return fromHost(certificate);
    }

    SECURITY_STATUS queryPeerCertificate(PCCERT_CONTEXT& certificate) const {
        const ByteView encoded = peerCertificate();
        if (encoded.empty()) return SEC_E_NO_CREDENTIALS;
        // The new context holds its own copy of the encoding and does not depend on the session.
        certificate = CertCreateCertificateContext(X509_ASN_ENCODING, encoded.data(), encoded.size());
        return certificate ? SEC_E_OK : SEC_E_CERT_UNKNOWN;
    }

    bool server_;
    ULONG requested_;
    bool hasCertificate_;
};

// Bound to one side, and keeps the certificate and key for every context made from it.
class ChannelCredentials : public Credentials {
public:
    ChannelCredentials(bool server, Identity identity) : server_{server}, identity_{std::move(identity)} {}

    std::unique_ptr<Context> newContext(bool server, ULONG requested) const override {
        return server == server_ ? std::make_unique<ChannelContext>(server, identity_, requested) : nullptr;
    }

private:
    bool server_;
    Identity identity_;
};

SECURITY_STATUS acquire(ULONG use, const void* authData, std::unique_ptr<Credentials>& credentials) {
    const auto* given = static_cast<const SCHANNEL_CRED*>(authData);
    // Exactly inbound makes a server; every other use is treated as a client.
    const bool server = use == SECPKG_CRED_INBOUND;
    if (!given || given->dwVersion != SCHANNEL_CRED_VERSION) return SEC_E_UNKNOWN_CREDENTIALS;
    if (!server && !(given->dwFlags & SCH_CRED_MANUAL_CRED_VALIDATION)) return SEC_E_UNSUPPORTED_FUNCTION;
    const DWORD protocol = server ? SP_PROT_TLS1_2_SERVER : SP_PROT_TLS1_2_CLIENT;
    // A mask of 0 leaves the choice to the package and is accepted. Any other must include TLS 1.2
    // for this side.
    if (given->grbitEnabledProtocols && !(given->grbitEnabledProtocols & protocol)) return SEC_E_ALGORITHM_MISMATCH;

    Identity identity;
    if (given->cCreds != 0) {
        // Only the first certificate is used.
        const PCCERT_CONTEXT certificate = given->paCred[0];
        identity = {{certificate->pbCertEncoded, certificate->pbCertEncoded + certificate->cbCertEncoded},
                    privateKeyOf(certificate)};
    }
    // A server cannot do without a key. A client may come without a certificate, but one that
    // brings a certificate must also have its key.
    if ((server || given->cCreds != 0) && identity.privateKey.empty()) return SEC_E_NO_CREDENTIALS;
    credentials = std::make_unique<ChannelCredentials>(server, std::move(identity));
    return SEC_E_OK;
}

}  // namespace

// As a constant with a compile-time initialiser, it is ready before any code runs. The maximum
// token size tells callers how large a buffer to provide for handshake tokens.
constinit const Package kSecureChannel{
    {.fCapabilities = SECPKG_FLAG_INTEGRITY | SECPKG_FLAG_PRIVACY | SECPKG_FLAG_CONNECTION |
                      SECPKG_FLAG_MULTI_REQUIRED | SECPKG_FLAG_STREAM,
     .wVersion = 1,
     .wRPCID = UNISP_RPC_ID,
     .cbMaxToken = kMaxToken,
     .Name = const_cast<wchar_t*>(UNISP_NAME_W),
     .Comment = const_cast<wchar_t*>(L"Stand-in on OpenSSL")},
    acquire};

}  // namespace standin
