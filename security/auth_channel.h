#pragma once

#include <relaymesh/coresync.h>

#include <atomic>

#include "messaging/channel/message_channel.h"
#include "messaging/channel_security.h"
#include "security/auth_channel_int.h"

namespace CORE {

/// What the authorisation has found out about a channel's peer. It ends with the channel.
struct ChannelGrants {
    std::atomic<bool> administratorVerified{};
    corecritsec lock;
    PropertyBag permissions;  ///< The answers of "qv_admin", by permission. Guarded by `lock`.
};

/// The security of every channel: it negotiates a package with the peer, protects the packets with it, and keeps what
/// it learned about the peer.
class AuthChannel final : public ChannelSecurity {
public:
    static Ref<ChannelSecurity> create() { return makeRef<AuthChannel>(); }
    static AuthChannel& of(const MessageChannel& channel) { return static_cast<AuthChannel&>(channel.security()); }

    // ---- For the transport, before the channel authenticates ----

    /// The packages to offer or accept, separated by commas, in place of the configured ones. False for no text.
    bool SetAuthPackages(const wchar_t* list);

    /// Puts a package in front of those that this side would use anyway. False when it is not registered.
    bool SetPreferredAuthPackage(bool incoming, const wchar_t* name);

    void SetAuthTicket(const wchar_t* ticket, const wchar_t* second);

    // ---- The negotiation ----

    bool OutgoingChannel(MessageChannel& channel, const wchar_t* target, const wchar_t* domain, const wchar_t* user,
                         const wchar_t* password) override;
    bool IncomingChannel(MessageChannel& channel) override;
    bool incomingAuthPacket(MessageChannel& channel, MsgBinary& packet) override;
    bool incomingAuthMessage(MessageChannel& channel, MessagePtr token) override;
    void channelClosed(MessageChannel& channel) override;

    /// Appends this process's identity, as a last token carries it.
    void addLocalParams(PropertyBag& out) const;

    /// Reads the peer's identity from such items. False, with rmxVersion as the error, when one is missing.
    bool processPeerParams(MessageChannel& channel, const PropertyBag& lastToken);

    // ---- The package ----

    bool wrap(MsgBinary& data, MsgBinary* header, MsgBinary* trailer) override;
    bool unwrap(MsgBinary& data, MsgBinary* plain) override;
    void getCapabilities(PropertyBag& out) override;
    bool authenticated() override;
    void queryInfo(int what, PropertyBag& out) override;
    wstr getAuthPackageName() override;

    /// Refused on an outgoing channel, and on a direct one outside a DirectImpersonation.
    bool Impersonate() override;
    void RevertToSelf() override;
    bool canImpersonate() override;

    ChannelGrants grants;

private:
    AuthChannelInt private_{*this};
};

/// Lets the calling thread impersonate the peers of direct channels for one scope. Only the authorisation may: a worker
/// has to behave alike whether a request comes through the node manager or around it.
class DirectImpersonation {
public:
    DirectImpersonation();
    DirectImpersonation(const DirectImpersonation&) = delete;
    DirectImpersonation& operator=(const DirectImpersonation&) = delete;
    ~DirectImpersonation();

private:
    const bool before_;
};

/// The limit on each step of a negotiation, in milliseconds; 0 means none. Read afresh from the registry.
[[nodiscard]] uint32_t getAuthMsgTimeout();

}  // namespace CORE
