#include "security/tls/auth_ssl.h"

#include <relaymesh/log.h>

#include "security/tls/record_layout.h"

namespace CORE {
namespace {

constexpr DWORD kTls10To13 = 0x3FC0;
constexpr DWORD kUseStrongCrypto = 0x400000;

/// The server's certificate is judged by the package, not by its name or chain.
constexpr DWORD kClientFlags =
    SCH_CRED_NO_DEFAULT_CREDS | SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_SERVERNAME_CHECK;

constexpr int kMaxRecordData = 16384;

}  // namespace

bool AuthSSL::serverCredentials(PCCERT_CONTEXT certificate, HCERTSTORE rootStore, DWORD extraFlags) {
    if (rootStore) requested_ |= ASC_REQ_MUTUAL_AUTH;
    return acquire(Side::Server, certificate, rootStore, extraFlags);
}

bool AuthSSL::clientCredentials() {
    SysMessage(kDebug, L"authssl is using SChannel");
    return acquire(Side::Client, nullptr, nullptr, kClientFlags);
}

bool AuthSSL::clientCertCredentials(PCCERT_CONTEXT certificate, bool serverMustAuthenticate) {
    SysMessage(kDebug, L"authssl is using SChannel with client cert");
    const unsigned long attribute = serverMustAuthenticate ? ISC_REQ_MUTUAL_AUTH : ISC_REQ_USE_SUPPLIED_CREDS;
    requested_ |= attribute;
    required_ |= attribute;
    return acquire(Side::Client, certificate, nullptr, kClientFlags);
}

bool AuthSSL::acquire(Side side, PCCERT_CONTEXT certificate, HCERTSTORE rootStore, DWORD flags) {
    SCHANNEL_CRED wanted{.dwVersion = SCHANNEL_CRED_VERSION,
                         .cCreds = certificate ? 1u : 0u,
                         .paCred = certificate ? &certificate : nullptr,
                         .hRootStore = rootStore,
                         .grbitEnabledProtocols = kTls10To13,
                         .dwFlags = flags | kUseStrongCrypto};
    return acquireCredentials(nullptr, UNISP_NAME_W, side == Side::Server ? SECPKG_CRED_INBOUND : SECPKG_CRED_OUTBOUND,
                              &wanted);
}

bool AuthSSL::serverStep(MsgBinary& in, MsgBinary& out, bool& done) {
    return step(Side::Server, &in, out, done);
}

bool AuthSSL::clientStep(MsgBinary* in, MsgBinary& out, bool& done) {
    return step(Side::Client, hasContext() ? in : nullptr, out, done);
}

bool AuthSSL::step(Side side, MsgBinary* in, MsgBinary& out, bool& done) {
    done = false;
    const bool server = side == Side::Server;
    const auto callProvider = [&](CtxtHandle* previous, SecBufferDesc* input, SecBufferDesc* output) {
        return server ? AcceptSecurityContext(&credentials_, previous, input, requested_, 0, &context_, output,
                                              &attributes_, &expiry_)
                      : InitializeSecurityContextW(&credentials_, previous, nullptr, requested_, 0, 0, input, 0,
                                                   &context_, output, &attributes_, &expiry_);
    };
    const Round round =
        runRound(server ? L"AcceptSecurityContext" : L"InitializeSecurityContext", in, out, callProvider);
    if (round != Round::Complete) return round == Round::MoreTokens;

    done = requireAttributes(required_, server) && prepareRecords() && verifyPeer(side);
    return done;
}

bool AuthSSL::prepareRecords() {
    SecPkgContext_ConnectionInfo connection{};
    if (!succeeded(L"QueryContextAttributes: stream sizes",
                   QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_)) ||
        !succeeded(L"QueryContextAttributes: connection info",
                   QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection))) {
        return false;
    }
    const std::optional<RecordLayout> layout = recordLayoutOf(connection, sizes_);
    return layout && allocate(header_, layout->header) && allocate(trailer_, layout->trailer);
}

SECURITY_STATUS AuthSSL::queryPeerCertificate(UniqueCertificate& certificate) {
    const SECURITY_STATUS status =
        QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, static_cast<void*>(certificate.put()));
    return status == SEC_E_OK && !certificate ? SEC_E_NO_CREDENTIALS : status;
}

bool AuthSSL::wrap(MsgBinary& data, MsgBinary* header, MsgBinary* trailer) {
    if (!hasContext()) return false;
    SecBuffer buffers[] = {describe(SECBUFFER_STREAM_HEADER, header_),
                           describe(SECBUFFER_DATA, data),
                           describe(SECBUFFER_STREAM_TRAILER, trailer_),
                           {}};
    SecBufferDesc record = describe(buffers);
    return succeeded(L"EncryptMessage", EncryptMessage(&context_, 0, &record, 0)) &&
           deliverWrapped(buffers[0], buffers[2], data, header, trailer);
}

bool AuthSSL::unwrap(MsgBinary& data, MsgBinary* plain) {
    if (!hasContext()) return false;
    // Records without data may precede the one that counts.
    for (SecBuffer rest = describe(SECBUFFER_DATA, data);;) {
        SecBuffer buffers[4] = {{rest.cbBuffer, SECBUFFER_DATA, rest.pvBuffer}};
        SecBufferDesc record = describe(buffers);
        if (!succeeded(L"DecryptMessage", DecryptMessage(&context_, &record, 0, nullptr))) return false;

        const SecBuffer& content = buffers[1];
        rest = buffers[3];
        if (rest.BufferType != SECBUFFER_EXTRA || rest.cbBuffer == 0) return deliverPlain(content, data, plain);
        if (content.cbBuffer != 0) {
            SysMessage(kError, L"DecryptMessage response contains both data and extra data, NOT SUPPORTED");
            return false;
        }
        // Windows does not promise to say where the extra bytes are, but they are always the last.
        rest.pvBuffer = data.bytes().last(rest.cbBuffer).data();
    }
}

void AuthSSL::getCapabilities(PropertyBag& out) {
    if (hasContext()) out.addInt(L"negotiatedAttributes", static_cast<int>(attributes_));
    const auto maximum = static_cast<int>(sizes_.cbMaximumMessage);
    out.addInt(L"maxDataChunkSize", maximum != 0 ? maximum : kMaxRecordData);
    out.addInt(L"cbHeader", static_cast<int>(header_.size));
    out.addInt(L"cbTrailer", static_cast<int>(trailer_.size));
}

bool AuthSSL::failOutOfMemory() {
    SysMessage(kError, L"***** Out of memory in auth_ssl");
    return ProviderPackage::failOutOfMemory();
}

}  // namespace CORE
