#pragma once

#include "transports/tcp/socket.h"

namespace CORE {

/// Completes one TLS handshake as the "TICKETSSL" server and does nothing more, so that an ordinary TLS client or
/// scanner can examine the certificate and the protocols on offer.
void sslTestResponder(Socket& socket);

}  // namespace CORE
