/*
 * Holds a message's state and the rules for changing it, while its wire forms and responses are
 * made elsewhere. The queue field carries two addresses, target and response queue, which the
 * getters split and the setters join again. The channels tell where a message came from and where
 * it goes, and the sender's security is remembered apart from them, so that it outlasts a change
 * of channel. Attachments are owned or borrowed; a borrowed fast-path buffer is given back by the
 * destructor.
 */
#include <relaymesh/log.h>
#include <relaymesh/message.h>

#include "libs/common/strings/failures.h"
#include "messaging/channel/message_channel.h"
#include "messaging/message/cancel_watch.h"

namespace CORE {
namespace {

constexpr wchar_t kQueueSeparator = L',';
constexpr wchar_t kFirstResultHint = L'0';
constexpr uint32_t kMaxRoutes = 32;

// Applied on reading and on writing, so an unknown number from a peer or a caller becomes `Error`
// and not an invalid `respType`.
respType knownOrError(int32_t result) {
    return result >= respType::Ok && result <= respType::Readdressed ? static_cast<respType>(result) : respType::Error;
}

/// A fast-path attachment is longer than its size says: there is room around the payload.
std::unique_ptr<MsgBinary> copyAttachment(const Message& message) {
    const MsgBinary& source = *message.attachment;
    const size_t room = size_t{message.fastPath.headRoom} + message.fastPath.tailRoom;
    // With 100 bytes of payload, 16 of head room and 8 of tail room, 124 bytes are copied and the
    // size is then set back to 100.
    auto copy = std::make_unique<MsgBinary>(source.data, source.size + room, true);
    if (copy->empty()) throwOutOfMemory();
    copy->size = source.size;
    return copy;
}

}  // namespace

Message::Message(MessageKind messageKind) : kind{messageKind} {}

Message::Message(uint32_t queueNumber, uint32_t value, const uint8_t* data, uint32_t size, uint32_t headRoom,
                 uint32_t tailRoom, FastPathRelease release, bool unprotected)
    : kind{MessageKind::FastPath},
      attachment{std::make_unique<MsgBinary>()},
      fastPath{queueNumber, value, headRoom, tailRoom, false, unprotected},
      releaseCallback{release} {
    // Field by field, because the release callback needs the address of an empty buffer too.
    attachment->owned = false;
    // Only borrowed: the buffer must stay valid until the destructor has passed its address to the
    // release callback.
    attachment->data = const_cast<uint8_t*>(data);
    attachment->size = size;
}

// The release callback is not copied, so the buffer is given back once, by the original. The copy
// has attachment bytes of its own and may outlive it.
Message::Message(const Message& other)
    : kind{other.kind},
      queue{other.queue},
      id{other.id},
      correlationId{other.correlationId},
      hint{other.hint},
      bag{other.bag},
      attachment{other.HasAttachment() ? copyAttachment(other) : nullptr},
      fastPath{other.fastPath},
      channel_{other.channel_},
      sendChannel_{other.sendChannel_},
      originChannel_{other.originChannel_},
      lostChannel_{other.lostChannel_},
      authChannel_{other.authChannel_} {}

Message::~Message() {
    // Runs even if the attachment has been dropped, and then gets null.
    if (releaseCallback) releaseCallback(attachment ? attachment->data : nullptr);
}

bool Message::HasAttachment() const {
    return attachment && !attachment->empty();
}

bool Message::CopyBag(const PropertyBag& source) {
    try {
        bag = source;
        return true;
    } catch (const coreException& e) {
        SysMessage(kError, L"Message for queue %s cannot take its bag: %s", queue, wstr(e));
        bag.clear();
        return false;
    }
}

// Owned bytes are moved if `take` is set; borrowed ones are copied in either case. On failure the
// old attachment and `source` stay as they were.
bool Message::SetAttachment(MsgBinary& source, bool take) {
    auto bytes = std::make_unique<MsgBinary>();
    if (take && source.owned) {
        bytes->take(source);
    } else if (!bytes->set(source.data, source.size, true)) {
        return false;
    }
    if (take) source.clear();
    attachment = std::move(bytes);
    return true;
}

wstr Message::GetTargetQueue() const {
    return queue.left(queue.find(kQueueSeparator));
}

// Only the first comma separates: L"jobs,a,b" has the target L"jobs" and the response queue
// L"a,b".
wstr Message::GetResponseQueue() const {
    const size_t separator = queue.find(kQueueSeparator);
    return separator == wstr::npos ? wstr{} : queue.substr(separator + 1);
}

wstr Message::GetDestinationQueue() const {
    return IsResponse() ? GetResponseQueue() : GetTargetQueue();
}

void Message::SetTargetQueue(const wstr& target) {
    // Read before `queue` is overwritten, or it would be lost.
    const wstr responseQueue = GetResponseQueue();
    queue = target;
    if (!responseQueue.empty()) queue << kQueueSeparator << responseQueue;
}

void Message::SetResponseQueue(const wstr& responseQueue) {
    queue = GetTargetQueue() + kQueueSeparator + responseQueue;
}

// The 32nd hop still passes and the 33rd does not, which ends a message that circles between
// processes.
bool Message::CountRoute() {
    return ++routesTaken_ <= kMaxRoutes;
}

respType Message::GetRespType() const {
    return knownOrError(hint.front() - kFirstResultHint);
}

void Message::SetRespType(respType result) {
    hint = static_cast<wchar_t>(kFirstResultHint + knownOrError(result));
}

// Keeps the queue and the ids, so the reduced message still finds its way. The attachment goes
// before the packet because it may point into it.
void Message::ReduceTo(respType result) {
    SetRespType(result);
    bag.detach(false);
    attachment.reset();
    packetBuffer.reset();
}

void Message::SetChannel(MessageChannel* channel) {
    if (channel_ == channel) return;
    // Saves the old channel's security first, so `GetAuthChannel` still names the sender once the
    // channel is replaced or lost.
    CacheAuthChannel(channel_.get());
    channel_ = Ref<MessageChannel>::share(channel);
}

void Message::LoseArrivalChannel() {
    if (!channel_) return;
    lostChannel_ = channel_;
    SetChannel(nullptr);
}

void Message::SetSendChannel(MessageChannel* channel) {
    sendChannel_ = Ref<MessageChannel>::share(channel);
}

void Message::SetOriginChannel(MessageChannel* channel) {
    originChannel_ = Ref<MessageChannel>::share(channel);
}

void Message::SetOwnerChannel(MessageChannel* channel) {
    ownerChannel_ = Ref<MessageChannel>::share(channel);
}

void Message::CacheAuthChannel(MessageChannel* channel) {
    // The first one stays; later channels do not replace it.
    if (channel && !authChannel_) authChannel_ = Ref<ChannelSecurity>::share(&channel->security());
}

ChannelSecurity* Message::GetAuthChannel() const {
    if (authChannel_) return authChannel_.get();
    return channel_ ? &channel_->security() : nullptr;
}

bool Message::Impersonate() const {
    ChannelSecurity* sender = GetAuthChannel();
    // True without a sender as well: there is nobody to impersonate, and the work goes on as this
    // process.
    return !sender || sender->Impersonate();
}

void Message::RevertToSelf() const {
    if (ChannelSecurity* sender = GetAuthChannel()) sender->RevertToSelf();
}

unsigned short Message::GetLanguageId(unsigned short fallback) const {
    if (bag.contains(kLanguageId)) return static_cast<unsigned short>(bag.getInt(kLanguageId, fallback));
    const ChannelSecurity* sender = GetAuthChannel();
    return sender ? sender->getLangId() : fallback;
}

// Keeps the queue as it is now; `repairBacktrack` puts it back if the onward send fails.
RouteBacktrack::RouteBacktrack(const Message& request)
    : queue{request.queue}, id{request.id}, origin{Ref<MessageChannel>::share(request.GetChannel())} {}

RouteBacktrack::~RouteBacktrack() = default;

}  // namespace CORE
