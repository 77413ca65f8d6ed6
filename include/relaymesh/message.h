/// `Message`: the unit of all traffic between handlers, workers and channels, with its two wire forms.
///
/// Ownership and threading: a message has one owner at a time and no lock; it passes from queue to queue as a
/// `MessagePtr`. It holds a reference on each of its channels. Its bag shares no items with anyone else's, and its
/// attachment borrows only from `packetBuffer` or from a fast-path caller, because a message may outlive the call that
/// made it. Hosts see a message only as the opaque `rmxMessage`, so nothing here is exported.
///
/// Layer: messaging
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/channel_types.h>
#include <relaymesh/corestring.h>
#include <relaymesh/message_handler.h>
#include <relaymesh/msg_binary.h>
#include <relaymesh/property_bag.h>
#include <relaymesh/ref.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace CORE {

class CancelWatch;
class ChannelSecurity;
class Message;

using MessagePtr = std::unique_ptr<Message>;

enum class MessageKind : uint32_t {
    Cancel,  ///< carries the id of the request that it cancels
    Request,
    AsyncRequest,
    Post,
    ResponseFragment,
    Response,
    BroadcastDelivery,  ///< a worker's copy of a broadcast; the last kind that the wire forms carry
    KeepAliveRequest,   ///< travels as a control word
    KeepAliveResponse,  ///< travels as a control word
    FastPath,           ///< travels as a fast-path frame
};

/// The entries that name a broadcast in its bag.
inline constexpr wchar_t kBroadcastEventClass[] = L"__BroadcastEventClass__";
inline constexpr wchar_t kBroadcastEventName[] = L"__BroadcastEventName__";

/// The entry that names the language in which a request wants its answer.
inline constexpr wchar_t kLanguageId[] = L"LanguageId";

/// Who first sent a relayed message, as the relaying process knew it.
struct RemoteInfoRecord {
    wstr executable;
    wstr machine;
    wstr user;
    uint32_t session = 0;
    uint32_t pid = 0;
    bool secureParams = false;  ///< the sender's process identity was proven
};

/// The parameters of a fast-path message. Its payload starts `headRoom` bytes after the attachment's data address and
/// is as long as the attachment's size.
struct FastPathBlock {
    uint32_t queueNumber = 0;
    uint32_t value = 0;
    uint32_t headRoom = 0;
    uint32_t tailRoom = 0;
    bool redispatched = false;  ///< it has been through the dispatch queue
    bool unprotected = false;   ///< the channel's package is not to protect it
};

/// The sizes of one payload in the binary form.
struct BinaryLayout {
    uint32_t entries = 0;           ///< index records of the bag
    uint32_t stringAreaOffset = 0;  ///< in bytes
    uint32_t chars = 0;             ///< code units in the string area
    bool attachmentFollows = false;

    size_t size() const { return stringAreaOffset + size_t{chars} * sizeof(wchar_t); }
};

class Message {
public:
    explicit Message(MessageKind messageKind = MessageKind::Request);

    /// A fast-path message that borrows the caller's buffer; `release`, if any, is called when the message goes.
    Message(uint32_t queueNumber, uint32_t value, const uint8_t* data, uint32_t size, uint32_t headRoom,
            uint32_t tailRoom, FastPathRelease release, bool unprotected);

    /// Copies the address, the ids, the bag, the attachment, the channels and the sender's identity. What filters,
    /// routing and channels have hung on `other` stays with it.
    Message(const Message& other);
    Message& operator=(const Message&) = delete;
    virtual ~Message();

    bool IsRequest() const { return kind == MessageKind::Request || kind == MessageKind::AsyncRequest; }
    bool IsResponse() const { return kind == MessageKind::ResponseFragment || kind == MessageKind::Response; }
    bool HasAttachment() const;

    /// Whether a cancel of `cancelledId` that came by `channel` means this message.
    bool IsNamedBy(const wchar_t* cancelledId, const MessageChannel* channel) const {
        return channel_ == channel && id.view() == cancelledId;
    }

    /// Fills the bag with a deep copy of `source`. False, and the bag is empty, when that is too deep or large to copy.
    [[nodiscard]] bool CopyBag(const PropertyBag& source);

    /// Makes the bytes of `source` the attachment, which owns them. With `take` they are moved if `source` owns them,
    /// and it is left empty. False, with nothing changed, when there is no memory for a copy.
    [[nodiscard]] bool SetAttachment(MsgBinary& source, bool take);

    /// The queue field before its first comma; all of it without one.
    wstr GetTargetQueue() const;
    void GetTargetQueue(wstr& out) const { out = GetTargetQueue(); }

    /// The queue field behind its first comma; empty without one.
    wstr GetResponseQueue() const;
    void GetResponseQueue(wstr& out) const { out = GetResponseQueue(); }

    /// Where the message is going: the response queue of a response, else the target queue.
    wstr GetDestinationQueue() const;
    void GetDestinationQueue(wstr& out) const { out = GetDestinationQueue(); }

    /// Replaces the target queue and keeps the response queue, if there is one.
    void SetTargetQueue(const wstr& target);
    void SetResponseQueue(const wstr& responseQueue);

    /// Counts one route prefix that this process has taken off the queue field. False past the 32nd: the routing then
    /// fails, so that a peer cannot choose how deep it goes.
    [[nodiscard]] bool CountRoute();

    /// The result that a response's hint stands for; `Error` for a hint that stands for none.
    respType GetRespType() const;
    void SetRespType(respType result);

    /// Turns a response into one without payload that carries `result`.
    void ReduceTo(respType result);

    /// The channel by which the message arrived; null when it was made in this process. Replacing it keeps the
    /// identity of the first sender.
    MessageChannel* GetChannel() const { return channel_.get(); }
    void SetChannel(MessageChannel* channel);

    /// The channel by which the message must leave; null lets the queue field choose.
    MessageChannel* GetSendChannel() const { return sendChannel_.get(); }
    void SetSendChannel(MessageChannel* channel);

    /// The channel whose peer sent the message: the arrival channel, or the one that `LoseArrivalChannel` took away;
    /// null for a message of this process. Whatever judges the sender asks this, and `GetChannel` only where answers
    /// are to go.
    MessageChannel* GetSenderChannel() const { return channel_ ? channel_.get() : lostChannel_.get(); }

    /// Takes the arrival channel away, so that nothing goes back over it. The sender is still judged as its peer.
    void LoseArrivalChannel();

    /// For a message that arrived by a direct channel, the regular channel which that one stands for.
    MessageChannel* GetOriginChannel() const { return originChannel_.get(); }
    void SetOriginChannel(MessageChannel* channel);

    /// Set when the dispatch wrote the route to a worker's process: the channel to that process. The routing takes it,
    /// and exempts the message from its checks.
    MessageChannel* GetOwnerChannel() const { return ownerChannel_.get(); }
    void SetOwnerChannel(MessageChannel* channel);

    /// Has the message judged by the peer of `channel`, unless it carries an identity already.
    void CacheAuthChannel(MessageChannel* channel);

    /// The sender's identity: the cached one, else that of the arrival channel, else null.
    ChannelSecurity* GetAuthChannel() const;

    /// Impersonates the sender; true, with nothing done, when the sender is this process.
    bool Impersonate() const;
    void RevertToSelf() const;

    /// The bag's "LanguageId", else the sender's language, else `fallback`.
    unsigned short GetLanguageId(unsigned short fallback) const;

    /// Answers this request: with any number of fragments, then one final response. The response takes a copy of
    /// `response`. With `*detach` true it takes the bytes of `binary` and leaves it empty; with `*detach` false it
    /// copies them; with `detach` null it takes over the heap object `binary` itself.
    void Respond(respType result, const PropertyBag* response = nullptr, bool final = true, MsgBinary* binary = nullptr,
                 const bool* detach = nullptr);

    /// Gives a request the final response `result`, without payload. Does nothing for the other kinds.
    void AnswerWith(respType result);

    /// Decodes one received payload in the form that a peer of `peerMinor` writes. Null, after a line in the log, when
    /// it is malformed.
    static MessagePtr FromPacket(uint32_t peerMinor, std::span<const uint8_t> payload, bool& attachmentFollows);

    /// Stores the filter tags and measures the binary form. Nothing when the form cannot hold the message.
    std::optional<BinaryLayout> BinarySizing();

    /// Writes the `layout.size()` bytes that `BinarySizing` measured. An attachment with bytes moves into them.
    void WriteBinary(uint8_t* buffer, const BinaryLayout& layout);

    /// Checks that the sizes in a payload's header describe exactly that payload.
    static std::optional<BinaryLayout> ValidateBinary(std::span<const uint8_t> payload);

    /// Fills a new message from a payload that `ValidateBinary` has accepted.
    bool ParseBinary(std::span<const uint8_t> payload);

    /// Stores the filter tags and appends the text form, without attachment flag or terminator. False, with `out` as it
    /// was, when the form cannot hold the message: a field has a TAB or a NUL in it.
    bool WriteText(wstr& out, PropertyBag::xmlOptimizeLevel level);

    /// The fully escaped text form that message files hold, and its size; empty when `WriteText` refuses.
    wstr FlattenText(unsigned long& bytes);

    /// Fills a new message from what `WriteText` wrote.
    bool ParseText(const wchar_t* text, PropertyBag::xmlOptimizeLevel level);

    /// Puts the filter tags and the diagnostic context into the bag, for the wire.
    void StoreFilterTags();

    /// Takes them out again. A response that has come home gets this process's tags back as `ownTags`.
    void ExtractFilterTags();

    /// Writes the record of the first sender into the bag, in the form that the peer of the send channel reads.
    void SetRemoteInfo(const wstr& executable, const wstr& user, const wstr& machine, uint32_t session, uint32_t pid,
                       bool secureParams);

    /// Moves the record that a peer of `peerMinor` wrote from the bag to `remoteInfo`. A malformed one is dropped.
    void ExtractRemoteInfo(uint32_t peerMinor);

    /// Whether the bag of a message other than a response holds what only a trusted peer may send: a record of the
    /// first sender, or test data. The channel drops both from any other peer.
    bool HasSenderClaims() const;
    void DropSenderClaims();

    MessageKind kind;
    wstr queue;  ///< the target queue and, in requests and responses, a comma and the sender's response queue
    wstr id;
    wstr correlationId;  ///< in a response, the id of its request
    wstr hint;           ///< the operation; in a response, the result as one character
    PropertyBag bag;
    std::unique_ptr<MsgBinary> attachment;
    std::unique_ptr<MsgBinary> packetBuffer;  ///< the received packet that a borrowed attachment points into

    bool filtersRan = false;
    wstr senderName;            ///< the filter that sent the message, and is not shown it
    Ref<PropertyBag> ownTags;   ///< one sub-bag for each filter of this process that wants to see the response
    Ref<PropertyBag> tags;      ///< the tags of other processes, carried along
    Ref<PropertyBag> testData;  ///< canned answers for the requests that this one's handler will send
    wstr diagnosticContext;     ///< the sender's, joined with NUL characters

    bool continuation = false;  ///< stands in a channel's queue for the unsent rest of the large message of this id
    bool peerRouted = false;    ///< a peer wrote the route of the target, so what is left of it must be authorised
    bool forwarded = false;     ///< the send channel holds a `RouteBacktrack` of this request
    std::unique_ptr<RemoteInfoRecord> remoteInfo;
    std::unique_ptr<CancelWatch> cancelWatch;  ///< of a request between a worker's queue and its work item

    FastPathBlock fastPath;
    FastPathRelease releaseCallback = nullptr;

private:
    bool setKindFromWire(uint32_t value);
    void repairBacktrack();
    bool attachToResponse(Message& response, MsgBinary& binary, const bool* detach);

    Ref<MessageChannel> channel_;
    Ref<MessageChannel> sendChannel_;
    Ref<MessageChannel> originChannel_;
    Ref<MessageChannel> lostChannel_;
    Ref<MessageChannel> ownerChannel_;
    Ref<ChannelSecurity> authChannel_;
    uint32_t routesTaken_ = 0;
};

/// The way back of a request that is being forwarded for a peer.
struct RouteBacktrack {
    explicit RouteBacktrack(const Message& request);
    ~RouteBacktrack();

    wstr queue;  ///< the queue field before it was rewritten for the next hop
    wstr id;
    Ref<MessageChannel> origin;  ///< the channel by which the request arrived
    /// A cancel was passed on, after which the far worker may keep the request and never answer. Guarded by the
    /// channel-list lock, as the map that holds the record is.
    bool cancelled = false;
};

}  // namespace CORE
