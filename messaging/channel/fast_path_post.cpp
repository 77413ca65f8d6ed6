// The fast path as MessageHandler offers it.
#include "messaging/channel/fast_path.h"
#include "messaging/channel/message_channel.h"
#include "messaging/channel/message_sender.h"
#include "messaging/handler/message_handler_int.h"
#include "messaging/hooks.h"
#include "messaging/messaging_state.h"

#include <relaymesh/log.h>

#include <algorithm>

namespace CORE {
namespace {

/// The size that FastPathSizeInfo plans a frame for.
constexpr int64_t kPlannedFrameSize = 0x1FFFFE;

bool peerTakes(const MessageChannel& channel, uint32_t size, bool protect) {
    const uint32_t peerMinor = channel.peer().protocolMinor;
    if (peerMinor < minor::kFastPath) {
        SysMessage(kDebug, L"PostMsgFast tried on old channel without support");
        return false;
    }
    const PackageSizes& package = channel.sender().packageSizes();
    const size_t limit = peerMinor < minor::kFastPathFragments ? fastPathDataLimit(package, protect)
                                                               : kMaxMessageBytes - kFrameHeaderSize - package.header;
    if (size > limit) SysMessage(kDebug, L"PostMsgFast with too big data size=%u", size);
    return size <= limit;
}

/// The receiver may keep a message for as long as it likes, and this caller cannot be told when that ends.
bool giveOwnBytes(Message& message) {
    MsgBinary& payload = *message.attachment;
    auto buffer = std::make_unique<MsgBinary>();
    if (!buffer->append(payload.data, message.fastPath.headRoom + payload.size + message.fastPath.tailRoom))
        return false;
    payload.data = buffer->data;
    message.packetBuffer = std::move(buffer);
    return true;
}

bool postInProcess(MessagePtr& message) {
    if (!message->releaseCallback) {
        if (!DispatchMessageFastHook || !giveOwnBytes(*message)) return false;
        DispatchMessageFastHook(std::move(message));
        return true;
    }
    const Ref<MessageQueue> dispatchQueue = g_messaging->dispatchQueue.get();
    if (!dispatchQueue) return false;
    message->fastPath.redispatched = true;
    dispatchQueue->DispatchEnqueue(std::move(message));
    return true;
}

Ref<MessageChannel> nodeManagerChannel() {
    const coresync lock{g_messaging->channelListLock};
    const auto found = std::ranges::find_if(g_messaging->channels, [](const Ref<MessageChannel>& channel) {
        return channel->type() == channelTypes::sharedMemory && !channel->incoming && channel->name().equalsi(L"qvnd");
    });
    return found == g_messaging->channels.end() ? nullptr : *found;
}

}  // namespace

bool MessageHandler::PostMsgFast(uint32_t queueNumber, uint32_t value, const uint8_t* data, uint32_t size,
                                 uint32_t headRoom, uint32_t tailRoom, MessageChannel* channel, FastPathRelease release,
                                 bool unprotected) {
    if (pinth_->isRefusing() || (!channel && !g_messaging->sendPool.get())) {
        if (release) release(data);
        return true;
    }
    if (channel && !peerTakes(*channel, size, !unprotected)) return false;

    auto message = std::make_unique<Message>(queueNumber, value, data, size, headRoom, tailRoom, release, unprotected);
    if (channel) {
        Ref<MessageChannel>::share(channel)->QueueSend(std::move(message));
        return true;
    }
    if (postInProcess(message)) return true;
    message->releaseCallback = nullptr;
    return false;
}

uint32_t MessageHandler::getFastPathMaxDataSize(MessageChannel* channel, bool unprotected) {
    return channel ? fastPathDataLimit(channel->sender().packageSizes(), !unprotected) : UINT32_MAX;
}

void MessageHandler::FastPathSizeInfo(MessageChannel* channel, uint32_t dataSize, uint32_t* headRoom,
                                      uint32_t* tailRoom, uint32_t alignment, bool unprotected) {
    FrameRoom room{.head = 0, .tail = 0};
    if (channel) {
        const PackageSizes& package = channel->sender().packageSizes();
        const uint32_t size =
            std::min(dataSize, fastPathDataWithin(kPlannedFrameSize - alignment, package, !unprotected));
        room = fastPathRoom(package, !unprotected, size);
        if (!unprotected && size != 0 && alignment != 0) room.head += (alignment - room.head % alignment) % alignment;
    }
    if (headRoom) *headRoom = room.head;
    if (tailRoom) *tailRoom = room.tail;
}

MessageChannel* MessageHandler::GetDirectChannelForQueue(MessageChannel* channel, const wchar_t* queue) {
    if (!channel || !queue) return nullptr;
    const coresync lock{channel->stateLock};
    const auto found = channel->direct.routes.find(queue);
    return found == channel->direct.routes.end() ? nullptr : found->second.get();
}

MessageChannel* MessageHandler::GetSharedMemoryChannel(const wchar_t* queue) {
    Ref<MessageChannel> nodeManager = nodeManagerChannel();
    if (!nodeManager || !queue || !*queue) return nodeManager.detach();

    const wchar_t* const lastBracket = wcsrchr(queue, L']');
    const coresync lock{nodeManager->stateLock};  // until the direct channel is counted
    return Ref<MessageChannel>::share(
               GetDirectChannelForQueue(nodeManager.get(), lastBracket ? lastBracket + 1 : queue))
        .detach();
}

}  // namespace CORE
