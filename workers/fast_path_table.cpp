// The receivers of the fast path, by queue number, and delivery to them.
#include <relaymesh/log.h>

#include <limits>
#include <new>

#include "libs/common/runtime/fault_guard.h"
#include "workers/dispatch.h"
#include "workers/framework.h"

namespace CORE {
namespace {

/// Null for a number that was never given out. The caller holds the main lock.
FastPathEntry* entryOf(uint32_t queueNumber) {
    std::vector<FastPathEntry>& table = framework().fastPathTable;
    return queueNumber >= 1 && queueNumber <= table.size() ? &table[queueNumber - 1] : nullptr;
}

FastPathEntry receiverOf(uint32_t queueNumber) {
    const coresync lock{g_messaging->mainLock};
    const FastPathEntry* entry = entryOf(queueNumber);
    return entry ? *entry : FastPathEntry{};
}

MessagePtr takeBack(rmxMessage* message) {
    return MessagePtr{reinterpret_cast<Message*>(message)};
}

/// Gives the message to the receiver, and returns it when that declines. A receiver that fails may have deleted the
/// message already, so it counts as having accepted it.
MessagePtr offer(const FastPathEntry& receiver, MessagePtr message) {
    const FastPathBlock block = message->fastPath;
    const std::span<const uint8_t> data = message->attachment ? message->attachment->bytes() : std::span<uint8_t>{};
    MessageChannel* channel = message->GetChannel();
    auto* handle = reinterpret_cast<rmxMessage*>(message.release());

    bool accepted = true;
    const bool returned = runGuarded([&] {
        accepted =
            receiver.function(receiver.context, handle, block.value, data.data(), static_cast<uint32_t>(data.size()),
                              block.headRoom, block.tailRoom, channel, !block.redispatched);
    });
    if (!returned) SysMessage(kWarn, L"Fast path queue %u caused EXCEPTION", block.queueNumber);
    return accepted ? nullptr : takeBack(handle);
}

}  // namespace

void DispatchMessageFast(MessagePtr message) {
    if (g_messaging->isShuttingDown()) return;
    const FastPathEntry receiver = receiverOf(message->fastPath.queueNumber);
    if (!receiver.function) {
        SysMessage(kDebug, L"DispatchMessageFast bad queue=%u", message->fastPath.queueNumber);
    } else if (MessagePtr declined = offer(receiver, std::move(message))) {
        declined->fastPath.redispatched = true;
        enqueueForDispatch(std::move(declined));
    }
}

uint32_t Relaymesh::FastPathWorker(FastPathFunction function, void* context) try {
    coresync lock{g_messaging->mainLock};
    std::vector<FastPathEntry>& table = framework().fastPathTable;
    if (table.size() < std::numeric_limits<uint32_t>::max()) {
        table.push_back({function, context});
        return static_cast<uint32_t>(table.size());
    }
    lock.unlock();
    SysMessage(kError, L"FastPathWorker MAX WORKERS REACHED");
    return 0;
} catch (const std::bad_alloc&) {
    SysMessage(kError, L"FastPathWorker realloc FAILED");
    return 0;
}

void Relaymesh::RemoveFastPathWorker(uint32_t queueNumber) {
    const coresync lock{g_messaging->mainLock};
    if (FastPathEntry* entry = entryOf(queueNumber)) entry->function = nullptr;
}

void Relaymesh::FastPathMessageDelete(rmxMessage* message) {
    takeBack(message).reset();
}

void Relaymesh::FastPathRedispatch(rmxMessage* message) {
    if (message) DispatchMessageFast(takeBack(message));
}

}  // namespace CORE
