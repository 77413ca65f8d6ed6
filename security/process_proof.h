#pragma once

// How a client on the server's machine proves which process it is. It puts the server's fresh GUID into a section and
// names its handle; the server takes that handle out of the process that the client claims to be.

#include <relaymesh/corestring.h>

#include "libs/common/unique.h"
#include "security/negotiation.h"

namespace CORE {

/// The client's half: adds the handle to `lastToken`. It must stay open until the server has answered. Null on failure.
[[nodiscard]] UniqueHandle offerProcessProof(const NegotiationStep& step, const wstr& authGuid, PropertyBag& lastToken);

/// The server's half: checks the process id, executable and session that `peer` claims, and marks them as proven.
[[nodiscard]] bool verifyProcessProof(const NegotiationStep& step, const wstr& authGuid, const PropertyBag& lastToken,
                                      PeerIdentity& peer);

}  // namespace CORE
