#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/session_client_channel.h>

#include "messaging/channel/message_channel.h"

namespace CORE {

/// What a SessionClientChannel shares with its thread, and that thread's work. It lives as long as either of them.
class ClientSession final : public coreref {
public:
    struct Destination {
        wstr host, domain, user, credential, ticketExtra, packages;
        uint16_t port;
    };

    ClientSession(SessionClientChannel& owner, Destination destination, const wchar_t* ticket)
        : destination_{std::move(destination)}, owner_{&owner}, ticket_{ticket} {}

    /// Starts the thread. A failure is logged.
    void start();

    void abortChannel();
    wstr ticket() const;

    /// The owner is going: it hears no more, and the thread ends.
    void disown();

private:
    /// How far the node manager has come with a channel.
    enum class Binding { Failed, Established, EstablishedAfterPending };

    void RemoteNodeManagerWatcher();
    bool mayConnect();
    Ref<MessageChannel> connect(bool quiet, bool& authFailed);
    Binding bind(MessageChannel& channel);
    bool askForSession(MessageChannel& channel, const PropertyBag& request, PropertyBag& answer);
    void serve(MessageChannel& channel, Binding binding);
    void closeChannel();

    void waitUnlessOver(DWORD ms, const MessageChannel* channel = nullptr);
    bool isOver() const;
    void notify(bool connected, MessageChannel* channel, unsigned long sessionId);
    wstr exchangeTicket(wstr next);

    const Destination destination_;
    Ref<coreevent> watchEvent_;  ///< Set when a channel has ended or the owner has gone.

    mutable corecritsec lock_;  ///< Guards what follows.
    SessionClientChannel* owner_;
    wstr ticket_;
    Ref<MessageChannel> channel_;
};

}  // namespace CORE
