#pragma once

#include <relaymesh/channel_types.h>
#include <relaymesh/coreref.h>
#include <relaymesh/corestring.h>
#include <relaymesh/msg_binary.h>
#include <relaymesh/property_bag.h>

#include <cstdint>
#include <memory>

namespace CORE {

class Message;

/// The protocol minor from which a peer understands each feature.
namespace minor {
constexpr uint32_t kChunks = 2;
constexpr uint32_t kBinaryForm = 4;
constexpr uint32_t kFastPath = 4;
constexpr uint32_t kFastPathFragments = 6;
constexpr uint32_t kRemoteInfo = 8;
constexpr uint32_t kIdentityInNegotiation = 9;
}  // namespace minor

/// What is known of the process at the other end of a channel.
struct PeerIdentity {
    uint32_t protocolMinor = 1;  ///< The smaller of the two sides' minors.
    wstr exe;                    ///< Without directory and extension.
    wstr exePath;
    uint32_t session = 0xFFFFFFFF;
    uint32_t pid = 0;
    uint32_t progFlags = 0;     ///< The peer's start flags.
    bool secureParams = false;  ///< The process id, session and executable were proven, not just claimed.
    wstr user = L"Anonymous\\Anonymous";
    wstr machine = L"Anonymous";
    uint16_t langId = 0;
};

/// What the next packet is, on an incoming channel that authenticates on the pooled reader.
enum class IncomingAuthState : uint32_t {
    NotStarted,     ///< The set-up data of the listener.
    Negotiating,    ///< The client's first token.
    PackageTokens,  ///< A raw token of the package.
    Final,          ///< The client's last token.
    Finished,
};

/// A channel's security as the messaging layer sees it: who the peer is, and how packets are protected.
///
/// Each channel owns one; a message that must remember its sender shares it. The fields are written while the channel
/// authenticates and only read afterwards. wrap() and unwrap() may run at the same time, each on one thread.
class ChannelSecurity : public coreref {
public:
    /// The two sides of the negotiation. On failure `errorType` says why.
    virtual bool OutgoingChannel(MessageChannel& channel, const wchar_t* target, const wchar_t* domain,
                                 const wchar_t* user, const wchar_t* password) = 0;
    virtual bool IncomingChannel(MessageChannel& channel) = 0;

    /// One step of the server's side on the pooled reader: the set-up data or a whole raw token, or a decoded token.
    /// False when it was refused.
    virtual bool incomingAuthPacket(MessageChannel& channel, MsgBinary& packet) = 0;
    virtual bool incomingAuthMessage(MessageChannel& channel, std::unique_ptr<Message> token) = 0;

    /// The channel has ended. Called once, with no lock of the channel held.
    virtual void channelClosed(MessageChannel& channel) = 0;

    /// These four need a negotiated package, and mean what they mean in AuthPackage.
    virtual bool wrap(MsgBinary& data, MsgBinary* header, MsgBinary* trailer) = 0;
    virtual bool unwrap(MsgBinary& data, MsgBinary* plain) = 0;
    virtual void getCapabilities(PropertyBag& out) = 0;
    virtual bool authenticated() = 0;

    virtual void queryInfo(int what, PropertyBag& out) = 0;
    virtual wstr getAuthPackageName() = 0;

    /// Makes the calling thread act as the peer's user, until RevertToSelf().
    virtual bool Impersonate() = 0;
    virtual void RevertToSelf() = 0;
    virtual bool canImpersonate() = 0;

    wstr getMachineName() const { return peer.machine; }
    wstr getUserDomainName() const { return peer.user; }
    uint16_t getLangId() const { return peer.langId; }

    PeerIdentity peer;
    bool direct = false;  ///< The channel joins two clients of the node manager; set before it authenticates.
    channelErrorTypes errorType = channelErrorTypes::noError;
    IncomingAuthState incomingAuthState = IncomingAuthState::NotStarted;
};

/// Acts as a channel's peer for one scope, if the peer can be impersonated.
class PeerImpersonation {
public:
    explicit PeerImpersonation(ChannelSecurity& security) : security_{security}, active_{security.Impersonate()} {}
    PeerImpersonation(const PeerImpersonation&) = delete;
    PeerImpersonation& operator=(const PeerImpersonation&) = delete;
    ~PeerImpersonation() {
        if (active_) security_.RevertToSelf();
    }

    explicit operator bool() const { return active_; }

private:
    ChannelSecurity& security_;
    const bool active_;
};

}  // namespace CORE
