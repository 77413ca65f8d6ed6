#pragma once

#include "libs/common/unique.h"
#include "messaging/channel_security.h"
#include "messaging/pools/send_pool.h"

#include <relaymesh/channel_types.h>
#include <relaymesh/coresync.h>
#include <relaymesh/message.h>
#include <relaymesh/ref.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace CORE {

class KeepAlive;
class MessageReceiver;
class MessageSender;

/// A map whose keys compare code unit by code unit, not by collation. Look up with `view()`.
template <class Value>
using ByExactText = std::map<std::wstring, Value, std::less<>>;

/// The facts of a finished negotiation, for listings.
struct ConnectionRecord {
    wstr connectTime;
    wstr authPackageName;
    wstr remoteMachine;
    wstr userDomain;
};

/// What a process keeps, in its channel to the node manager, about the direct channels that were made through it.
struct DirectChannels {
    std::map<int64_t, Ref<MessageChannel>> targets;  ///< By the node manager's id of the other process.
    ByExactText<Ref<MessageChannel>> routes;         ///< By queue name.
    PropertyBag renames;                             ///< Queue name to the name that its owner gave it.
    PropertyBag directTokens;                        ///< One item for each channel between its two negotiation steps.
    std::vector<MessagePtr> pendingHeld;             ///< Messages that wait for those.

    bool isPending() const { return directTokens.size() != 0; }
};

/// The transport-independent part of a connection to another process: authentication, framing, keep-alive and an
/// orderly end. It is also the sub-queue on which the send pool serialises the connection's outgoing messages.
///
/// A transport derives from it and supplies the bytes:
///  - It constructs the channel, connects or accepts, and calls Authenticate(), holding a reference of its own. Until
///    that returns its thread does the reading; afterwards the channel reads by itself. On failure it calls Abort().
///  - On an outgoing channel it goes on with SendLocalStartup() and UseKeepAlive().
///  - The reference of construction belongs to the open connection, and ChannelClose() gives it back.
///
/// Any thread may call any member unless it says otherwise. Locks: the framework's main lock and its channel-list lock
/// come before the state lock. Nothing is aborted, answered or delivered while the state lock is held.
class MessageChannel : public MessageSubQueue {
public:
    // ---- What a transport supplies. A time limit of 0 means none. ----

    void QueueHandler(MessagePtr message) override;
    void QueueGracefulShutdownComplete() override;
    void QueueIdle() override;
    /// Within QueueHandler(), before a step that may block: sends what the run of this sub-queue holds back.
    void publishHeld();

    virtual wstr GetProtocolName() const;

    /// Closes the connection, which ends every blocked read and write, and releases the reference of construction.
    /// Called exactly once, on any thread.
    virtual void ChannelClose(bool graceful) = 0;

    /// Waits for at least one byte and returns how many were read; 0 when the connection is gone or time ran out.
    virtual uint32_t ChannelRecv(void* buffer, uint32_t size, uint32_t timeoutMs) = 0;

    /// Writes all of the bytes. One thread writes at a time.
    virtual bool ChannelSend(const void* data, uint32_t size, uint32_t timeoutMs) = 0;

    /// On shared memory, writes the word of a packet whose rest follows at once in one or more ChannelSend() calls.
    virtual bool ChannelSendCompose(const void* data, uint32_t size, uint32_t timeoutMs);

    /// For a transport whose ChannelSend() holds back its last bytes while more messages follow (`sendsFollow()`):
    /// sends them. Called under the same lock as ChannelSend().
    virtual void ChannelPublish() {}

    /// For a channel that authenticates on the pooled reader: completes the connection from the listener's set-up data
    /// and calls Authenticate(); gives back the listener's authentication slot.
    virtual bool completePooledAccept(MsgBinary& firstData);
    virtual void releaseAuthSlot();

    // ---- Coming to life and ending ----

    /// Runs this side's negotiation and makes the channel live. `target` names the peer in the log, and the credentials
    /// go to the package; they and `error` may be null. A failure leaves the channel for the transport to abort.
    bool Authenticate(channelTypes type, bool incoming, const wchar_t* target = nullptr,
                      const wchar_t* domain = nullptr, const wchar_t* user = nullptr, const wchar_t* password = nullptr,
                      channelErrorTypes* error = nullptr);

    /// Attaches a negotiated channel to the send pool, lists and announces it, and starts its reader.
    bool AuthenticationDoneOk(channelErrorTypes* error);

    /// Tells a peer too old to learn it in the negotiation which process this is. Unless `noWait`, waits up to 15 s for
    /// the peer's challenge.
    void SendLocalStartup(bool noWait);

    /// Cuts the channel when nothing arrives for `timeoutMs`; an outgoing channel also keeps the line busy and tells
    /// the peer to watch it. On an outgoing channel 0 stands for the configured time.
    void UseKeepAlive(uint32_t timeoutMs);

    /// Ends the channel; later calls do nothing. A graceful end first sends what is queued, for up to 15 s.
    void AbortInternal(bool graceful);
    void Abort() { AbortInternal(false); }

    /// A graceful end that also gives up the caller's reference.
    void CloseGraceful();

    /// The channel has begun to end, or the framework has.
    bool IsClosing() const;

    // ---- Sending ----

    /// Queues a message for the peer. A request that cannot leave is answered.
    void QueueSend(MessagePtr message);

    /// Encodes and writes a message now. When the message itself is at fault, `error` receives the answer that it
    /// deserves and the channel lives; any other failure aborts the channel.
    bool SendMessageW(Message& message, bool wrap, uint32_t timeoutMs, respType* error = nullptr);

    /// Writes one unprotected packet, a token of the negotiation, and empties `data`.
    bool SendRawPacket(MsgBinary& data, uint32_t timeoutMs);

    /// Drops what is still unsent of the large message with this id.
    void CancelChunkedSend(const wstr& id);

    /// Queues a keep-alive word ahead of all messages. Never waits.
    void postKeepAlive(bool response);

    MessageSender& sender() const { return *sender_; }

    // ---- Receiving: one thread at a time ----

    /// For the negotiation: read until one packet, or one message, is complete. `protect` switches unwrapping on.
    bool RecvRawPacket(MsgBinary& out, uint32_t timeoutMs);
    MessagePtr RecvMessage(bool protect, uint32_t timeoutMs);

    /// From now on packets are unwrapped by the package.
    void protectReceivedPackets();

    /// Reports bytes that were placed in the receive buffer; 0 means that the connection is gone. A message that they
    /// complete goes to `messageOut`, or else is processed; with `rawOut` a packet's body goes there undecoded.
    /// False means that the channel has ended.
    bool ChannelRecvDone(uint32_t bytes, MessagePtr* messageOut = nullptr, MsgBinary* rawOut = nullptr);

    /// For the pooled reader: takes a block of at least one byte. The last piece is only copied and its size stored in
    /// `left`, so that the reader can hand the block back to the peer before it calls ChannelRecvDone(left).
    bool FeedReceiveBuffer(const uint8_t* data, uint32_t size, uint32_t* left);

    /// For the pooled reader: takes the listener's set-up data of a channel that is to authenticate there.
    bool FeedSetupData(MsgBinary& block);

    /// Takes a received message to the channel layer itself, or through the authorisation to its queue.
    void ProcessMsg(MessagePtr message);

    /// Forgets both directions of a large message. Any thread may call it.
    void CancelChunkedMessage(const wstr& id);

    /// Whether shared-memory channels are read, or authenticated, on the pooled readers.
    static bool UseOptimizedReader(bool authentication);

    /// Creates, or opens for setting, the event by which a peer shows that it runs on this machine.
    static UniqueHandle GetChallengeEvent(const MessageChannel* channel, const wstr& challengeId, bool create,
                                          bool logFailure);

    // ---- Route channels ----

    /// Starts the thread that closes the channel after a minute without use.
    bool SetRoutedChannelTimeout();

    /// Counts as a use; false when the channel is no longer fit for one.
    bool MarkRouteChannelUsed();

    // ---- What the channel is ----

    /// The peer's program name.
    wstr name() const;
    void setName(const wstr& name);

    ChannelSecurity& security() const { return *security_; }
    const PeerIdentity& peer() const { return security_->peer; }

    channelTypes type() const { return type_; }
    bool isSharedMemory() const { return type_ < channelTypes::socket; }
    bool isAuthenticated() const { return authenticated_; }
    bool usesKeepAlive() const { return keepAlive_ != nullptr; }
    uint32_t messagesReceived() const { return messagesReceived_; }
    uint32_t messagesSent() const;

    bool IsLocalPeer() const { return localPeer_; }
    void setLocalPeer(bool local) { localPeer_ = local; }

    /// The channel to the node manager that a direct channel was made through; null otherwise and after the end.
    Ref<MessageChannel> directParent() const;
    void setDirectParent(MessageChannel& parent);

    // Set by the transport or the negotiation before the channel is live; read freely afterwards.
    bool incoming = false;             ///< This process accepted the connection.
    bool notify = true;                ///< The connection callbacks are raised for this channel.
    bool routeChannel = false;         ///< Opened to carry routed messages; only responses may arrive.
    std::atomic<bool> pooledReader{};  ///< Read by the pooled shared-memory reader, not by a thread of its own.
    PropertyBag authSetup;             ///< For the package; names the worker when the channel is bound to one.
    ConnectionRecord connection;
    Ref<coreevent> clientSessionEvent;  ///< Of the remote-session client that owns the channel; set when it ends.

    std::atomic<int> sessionId{-1};  ///< The remote session that the channel carries.

    // Guarded by the framework's channel-list lock.
    wstr routeMachine;                                        ///< The machine that a route channel leads to,
    wstr routeIdentity;                                       ///< and the user that it was opened for.
    ByExactText<std::unique_ptr<RouteBacktrack>> backtracks;  ///< Requests forwarded over this channel, by key.
    ByExactText<Ref<MessageChannel>> forwardedChannels;       ///< Opened for the peer, and closed with this one.

    /// In the node manager, the records that pair this channel with others; each is listed in both channels.
    /// Guarded by the framework's main lock.
    std::map<MessageChannel*, Ref<coreref>> directLinks;

    mutable corecritsec stateLock;
    DirectChannels direct;  ///< Guarded by `stateLock`.

    // The registry's own: where the pair of connection callbacks stands.
    enum class Announcement { None, Connected, Deleted };
    std::atomic<Announcement> announcement{Announcement::None};

protected:
    MessageChannel();
    ~MessageChannel() override;

    /// In ChannelSend(): the message is one of a run of the send pool, and more follow it at once. A transport may then
    /// keep its last bytes for them, and says so by holdUntilIdle(); ChannelPublish() comes at the end of the run.
    bool sendsFollow() const;
    void holdUntilIdle();

private:
    friend class MessageReceiver;
    friend class MessageSender;
    friend class MessageRecvThread;

    channelErrorTypes goLive();
    channelErrorTypes attachToSendPool();
    bool startReader();
    bool beginClosing(bool graceful);
    void endDirectChannels(bool graceful);
    void closeSendQueue(bool graceful);
    void closeForwardedChannels();

    void addRemoteInfo(Message& message);
    void sendOrAnswer(Message& message, MessageChannel* run = nullptr);
    void publishHeldExcept(const MessageChannel* next);

    bool readOnce(uint32_t timeoutMs, MessagePtr* messageOut, MsgBinary* rawOut);
    bool authenticatesOnPooledReader() const;
    bool takeInternalMessage(const Message& message);
    bool admit(Message& message);
    bool mayVouchForOthers();
    void noteKeepAliveWord(bool response);

    bool takeHandshakeMessage(const Message& message);
    void onLocalStartup(const PropertyBag& identity);
    void onLocalChallenge(const wstr& challengeId);
    bool VerifyLocalConnection();

    static MessagePtr makeInternalPost(const wchar_t* hint);

    void RouteTimeoutThread();

    const Ref<ChannelSecurity> security_;
    const std::unique_ptr<MessageSender> sender_;
    const std::unique_ptr<MessageReceiver> receiver_;

    channelTypes type_ = channelTypes::sharedMemory;
    std::atomic<bool> authenticated_{};
    std::atomic<bool> localPeer_{};
    std::atomic<bool> closing_{};
    std::atomic<bool> discarding_{};  ///< Queued messages are no longer sent.
    std::atomic<uint32_t> queuedKeepAlives_{};
    std::atomic<uint32_t> messagesReceived_{};
    std::atomic<KeepAlive*> keepAlive_{};  ///< Points into `keepAliveOwner_`, for the receiver to read without a lock.
    std::optional<bool> mayVouch_;         ///< The receiver's own.
    MessageChannel* run_ = nullptr;  ///< Under the send lock: the send pool's sub-queue whose run sends the message.
    Ref<MessageChannel> holding_;    ///< Of this sub-queue's consumer: the channel that holds bytes for its run.

    // Guarded by `stateLock`.
    wstr name_;
    std::unique_ptr<KeepAlive> keepAliveOwner_;
    Ref<MessageChannel> directParent_;
    UniqueHandle drainedEvent_;
    UniqueHandle startupEvent_;
    UniqueHandle routeTimeoutEvent_;
    bool routeUsed_ = false;
};

/// The name of an error value; "Unknown" for any other number.
const wchar_t* channelErrorName(channelErrorTypes error);

/// Whether an external protocol may not take this name.
bool IsBuiltInChannelProtocol(const wchar_t* name);

/// The file name of the process's executable, without directory and extension.
wstr GetExeBaseName();

}  // namespace CORE
