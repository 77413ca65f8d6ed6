/*
 * Carries the handshake for both packages: `shakeHands` passes the peer's bytes to the session,
 * appends the reply and records whether the context is established. The rest finds buffers and
 * copies descriptions.
 */
#include "wine/sspi/provider.h"

#include "wine/host_call.h"

namespace standin {

void closeTlsSession(TlsSession* session) {
    RMX_HOST(tlsClose)(session);
}

SecBuffer* findBuffer(std::span<SecBuffer> buffers, ULONG type) {
    const auto found = std::ranges::find(buffers, type, &SecBuffer::BufferType);
    return found == buffers.end() ? nullptr : &*found;
}

// The strings are not copied and still belong to the package. A failed allocation raises an
// exception, so null is not returned.
SecPkgInfoW* copyOf(const SecPkgInfoW& package) {
    auto* copy = static_cast<SecPkgInfoW*>(HeapAlloc(GetProcessHeap(), HEAP_GENERATE_EXCEPTIONS, sizeof package));
    *copy = package;
    return copy;
}

SECURITY_STATUS Context::shakeHands(CORE::ByteView input, CORE::Bytes& output, SECURITY_STATUS failure) {
    const HostBytes fromPeer = toHost(input);
    HostBytes toPeer{};
    const TlsStep step = RMX_HOST(tlsHandshake)(session_.get(), &fromPeer, &toPeer);
    // Appended before the result is looked at, so a failed step can still have something to send.
    output.insert(output.end(), toPeer.data, toPeer.data + toPeer.size);
    established_ = step == TlsStep::Done;
    if (step == TlsStep::Failed) return failure;
    return established_ ? SEC_E_OK : SEC_I_CONTINUE_NEEDED;
}

}  // namespace standin
