#include <relaymesh/session_client_channel.h>

#include "transports/session/client_session.h"

namespace CORE {

SessionClientChannel::SessionClientChannel() = default;

SessionClientChannel::~SessionClientChannel() {
    if (session_) session_->disown();
}

void SessionClientChannel::notifEx(channelTypes /*type*/, bool /*connected*/, MessageChannel* /*channel*/,
                                   unsigned long /*sessionId*/) {}

void SessionClientChannel::Connect(const wchar_t* host, const wchar_t* domain, const wchar_t* user,
                                   const wchar_t* credential, const wchar_t* ticket, const wchar_t* ticketExtra,
                                   int port, const wchar_t* packages) {
    if (session_) return;
    session_ = makeRef<ClientSession>(
        *this,
        ClientSession::Destination{host, domain, user, credential, ticketExtra, packages, static_cast<uint16_t>(port)},
        ticket);
    session_->start();
}

void SessionClientChannel::Close() {
    if (session_) session_->abortChannel();
}

wstr SessionClientChannel::getReconnectTicket() {
    return session_ ? session_->ticket() : wstr{};
}

}  // namespace CORE
