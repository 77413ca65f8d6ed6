// What a security package gives the SSPI functions, which are replaced as a whole: Wine has no credentials for
// Negotiate and no server side of the secure channel.
#pragma once

#include <relaymesh/api.h>

#include <security.h>

#include <memory>
#include <span>

#include "libs/common/bytes.h"
#include "libs/common/unique.h"
#include "wine/host/tls.h"

namespace standin {

void closeTlsSession(TlsSession* session);
using UniqueTlsSession = CORE::Unique<TlsSession*, closeTlsSession>;

/// The first buffer of a type, or null.
SecBuffer* findBuffer(std::span<SecBuffer> buffers, ULONG type);

inline CORE::ByteSpan bytesOf(const SecBuffer& buffer) {
    return {static_cast<uint8_t*>(buffer.pvBuffer), buffer.cbBuffer};
}

inline SecBuffer bufferOver(CORE::ByteSpan bytes, ULONG type) {
    return {static_cast<ULONG>(bytes.size()), type, bytes.data()};
}

/// A copy of a package's description, for FreeContextBuffer to free.
SecPkgInfoW* copyOf(const SecPkgInfoW& package);

/// One side of one conversation.
class Context {
public:
    virtual ~Context() = default;

    /// Takes the peer's token and adds the one to send it to `output`.
    virtual SECURITY_STATUS step(CORE::ByteView input, CORE::Bytes& output) = 0;

    virtual ULONG grantedAttributes() const = 0;

    // These are called only once `established` holds.
    virtual SECURITY_STATUS query(ULONG attribute, void* result) = 0;
    virtual SECURITY_STATUS encrypt(ULONG quality, std::span<SecBuffer> buffers) = 0;
    virtual SECURITY_STATUS decrypt(std::span<SecBuffer> buffers, ULONG& quality) = 0;
    virtual SECURITY_STATUS impersonate() { return SEC_E_NO_IMPERSONATION; }

    bool established() const { return established_; }

protected:
    /// One step of the TLS handshake, with `failure` as the status of a refusal.
    SECURITY_STATUS shakeHands(CORE::ByteView input, CORE::Bytes& output, SECURITY_STATUS failure);

    UniqueTlsSession session_;

private:
    bool established_ = false;
};

class Credentials {
public:
    virtual ~Credentials() = default;

    /// Null when these credentials cannot serve that side. The context does not depend on them afterwards.
    virtual std::unique_ptr<Context> newContext(bool server, ULONG requestedAttributes) const = 0;
};

struct Package {
    SecPkgInfoW description;
    SECURITY_STATUS (*acquire)(ULONG use, const void* authData, std::unique_ptr<Credentials>& credentials);
};

extern const Package kNegotiate;
extern const Package kSecureChannel;

}  // namespace standin
