/// SessionClientChannel keeps a program on another machine connected to the node manager that serves its remote
/// session.
///
/// A thread connects with a one-shot ticket, has the channel bound to the session and keeps the ticket that it is given
/// for the next time. It connects again after every loss, until the object goes, the framework shuts down, or a ticket
/// is refused or missing. To try again after that, make a new object with a new ticket.
///
/// Layer: transports
/// Ownership: destroying the object closes its channel. `notifEx` may run until this class's own destructor has, so
/// what an override uses must not be a member of the derived class unless the framework has been shut down first.
/// Threading: `Connect` comes first; after it any thread may call the rest. `notifEx` runs on the connecting thread,
/// and the calls of other threads wait until it has returned.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/channel_types.h>
#include <relaymesh/corestring.h>
#include <relaymesh/ref.h>

namespace CORE {

class ClientSession;

class RMX_API SessionClientChannel {
public:
    static constexpr unsigned long kNoSession = 0xFFFFFFFF;

    SessionClientChannel();
    SessionClientChannel(const SessionClientChannel&) = delete;
    SessionClientChannel& operator=(const SessionClientChannel&) = delete;
    virtual ~SessionClientChannel();

    /// Tells the host where things stand. `channel` is borrowed; it is null when the first attempt has failed.
    /// `sessionId` is `kNoSession` then, and while the session is only pending. Does nothing unless overridden.
    virtual void notifEx(channelTypes type, bool connected, MessageChannel* channel, unsigned long sessionId);

    /// Starts connecting; later calls do nothing. `credential` is the server's thumbprint unless `packages` names
    /// something other than "TICKETSSL". Port 0 is the configured one, and any text but the ticket may be null.
    void Connect(const wchar_t* host, const wchar_t* domain, const wchar_t* user, const wchar_t* credential,
                 const wchar_t* ticket, const wchar_t* ticketExtra, int port, const wchar_t* packages);

    /// Cuts the present channel, if there is one. Another follows.
    void Close();

    /// The ticket for the next connection; empty when there is none.
    [[nodiscard]] wstr getReconnectTicket();

private:
    Ref<ClientSession> session_;
};

}  // namespace CORE
