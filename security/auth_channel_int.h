#pragma once

#include <relaymesh/auth_package.h>
#include <relaymesh/message.h>
#include <relaymesh/ref.h>

#include <atomic>
#include <memory>

#include "libs/common/runtime/guarded_ref.h"
#include "libs/common/unique.h"
#include "security/auth_package_int.h"
#include "security/auth_timer.h"

namespace CORE {

class AuthChannel;
class NegotiationStep;

/// The texts that a client's package is set up with; any may be null.
struct Credentials {
    const wchar_t* domain;
    const wchar_t* user;
    const wchar_t* password;
};

/// The negotiation behind an AuthChannel; docs/security.md shows its messages. One thread at a time drives it, and only
/// endPooled() may come from another. A member that returns false has logged why and set the owner's error type.
class AuthChannelInt {
public:
    explicit AuthChannelInt(AuthChannel& owner);
    ~AuthChannelInt();

    /// Fills an empty package list from the settings, or else from the defaults, and drops the names that are not
    /// registered. False when none is left.
    bool setupPackageList();

    /// The client's side, from the first token to the last.
    bool negotiateAsClient(MessageChannel& channel, const Credentials& credentials);

    /// The server's side: all of it or, for a channel on the pooled reader, only the preparation.
    bool _rmxIncomingChannel(MessageChannel& channel);

    /// The server's side on the pooled reader: the listener's set-up data, then a raw `packet` or a decoded `token` at
    /// a time. A failure aborts the channel. However it ends, endPooled() stops the timer and gives the slot back.
    bool beginPooled(MessageChannel& channel, MsgBinary& setupData);
    bool _rmxIncomingAuthMsg(MessageChannel& channel, MsgBinary* packet, const Message* token);
    void endPooled(MessageChannel& channel);

    bool incoming = false;
    corestrvec<wchar_t> packageList;  ///< What this side offers or accepts, the preferred one first.
    wstr ticket;
    wstr secondTicket;
    const wstr ownMachine;

    std::unique_ptr<AuthPackage> package;  ///< Null until the two sides have agreed on one.
    AuthPackageInt* packageInt = nullptr;

private:
    struct ServerChoice;

    // Both sides: auth_channel_int.cpp
    bool createAuthInstance(MessageChannel& channel, const wstr& name);
    bool preparePackageList(const NegotiationStep& step);
    bool runPackageStep(MessageChannel& channel, MsgBinary* in);
    bool exchangePackageTokens(MessageChannel& channel);
    bool failPackage();
    bool packageIs(const wchar_t* name) const;
    bool proofApplies(const MessageChannel& channel) const;
    wstr identityPart(const wstr& user) const;
    void complete(MessageChannel& channel, const wstr& user);

    // Peers that know programs by their role: peer_params.cpp
    wstr getLocalProgramName() const;
    void mapLegacyPeerName(MessageChannel& channel) const;

    // negotiate_client.cpp
    void writeClientOffer(const NegotiationStep& step, PropertyBag& token);
    bool readServerTerms(const NegotiationStep& step, const PropertyBag& token);
    bool OutgoingFinal(MessageChannel& channel);

    // negotiate_server.cpp
    bool incomingChannel_step2(MessageChannel& channel, const Message& firstToken);
    bool sendServerChoice(MessageChannel& channel, const ServerChoice& choice);
    bool IncomingFinal(MessageChannel& channel, const Message& lastToken);
    bool learnPeerUser(const NegotiationStep& step);
    bool sendServerIdentity(MessageChannel& channel, const wstr& ticketResponse);

    // negotiate_pooled.cpp
    bool advancePooled(MessageChannel& channel, MsgBinary* packet, const Message* token, authTimer& timer);

    AuthChannel& owner_;
    const uint32_t timeoutMs_;
    uint32_t serverMarker_ = 0;
    uint32_t clientMarker_ = 0;
    wstr authGuid_;           ///< What a local client shows to prove which process it is.
    UniqueHandle challenge_;  ///< The event that a client sets to show that it runs on this machine.
    wstr ownUser_ = L"Anonymous\\Anonymous";
    unsigned packageRounds_ = 0;
    bool packageDone_ = false;

    GuardedRef<authTimer> timer_;
    std::atomic<bool> pooledEnded_{};

    // For the line that the destructor writes; the channel is null until the negotiation has succeeded.
    wstr protocolName_;
    const void* completedChannel_ = nullptr;
};

}  // namespace CORE
