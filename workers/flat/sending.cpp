// The flat interface: requests, posts and broadcasts, all sent by the framework object.
#include <relaymesh/log.h>
#include <relaymesh/relaymesh.h>

#include <memory>

#include "libs/common/strings/failures.h"
#include "messaging/messaging_state.h"
#include "workers/flat/flat_state.h"
#include "workers/flat/poll_mode.h"

using namespace CORE;

namespace {

// Results up to respType::Error leave the response untouched. They are also the ones for which
// rmx_sendMsgEx hands over bytes.
void explainFailure(respType result, PropertyBag& response) {
    if (result > respType::Error) response.setError(MessageHandler::respTypeName(result).c_str());
}

/// What a C program may come to own must be a block of its own on the library's heap.
void ownBytes(MsgBinary& attachment) {
    // Resizing to the size it already has turns borrowed bytes into an owned copy; owned bytes
    // stay where they are.
    if (!attachment.owned && !attachment.resize(attachment.size)) throwOutOfMemory();
}

void* giveAway(MsgBinary& attachment) {
    // Emptying both fields keeps the attachment from freeing a block that now belongs to the host,
    // which frees it with rmx_free.
    attachment.size = 0;
    return std::exchange(attachment.data, nullptr);
}

/// Calls `callback(data, size, &take)`, and lets go of the bytes if it takes them.
void offer(MsgBinary* attachment, auto callback) {
    MsgBinary none;
    MsgBinary& offered = attachment ? *attachment : none;
    // Must come before the callback, which may keep the block by setting `take`.
    ownBytes(offered);
    int take = 0;
    callback(offered.data, offered.size, &take);
    if (take) giveAway(offered);
}

void asyncFragmentTrampoline(void* record, wstr&, PropertyBag& bag, MsgBinary* attachment) {
    // Works on a copy, since the record of an asynchronous request can be destroyed while the
    // callback runs, for instance when the request ends.
    const HostCallbacks host = *static_cast<HostCallbacks*>(record);
    offer(attachment, [&](auto... bytes) { host.fragment(host.context, &bag, bytes...); });
}

HostCallbacks* openRequest(HostCallbacks host) {
    auto record = std::make_unique<HostCallbacks>(std::move(host));
    // Read before the move, which empties `record`. The address is both the key in the map and the
    // context that comes back to the trampolines.
    HostCallbacks* const key = record.get();
    const coresync lock{g_messaging->flatInterfaceLock};
    g_flat->openRequests.emplace(key, std::move(record));
    return key;
}

std::unique_ptr<HostCallbacks> closeRequest(const void* record) {
    const coresync lock{g_messaging->flatInterfaceLock};
    // Whoever extracts the record owns it, so a request is closed once. It must still be open: an
    // unknown key gives an empty node, which has no mapped value.
    return std::move(g_flat->openRequests.extract(record).mapped());
}

void callFinal(const HostCallbacks& host, respType result, PropertyBag& bag, MsgBinary* attachment) {
    offer(attachment, [&](auto... bytes) { host.final(host.context, result, &bag, bytes...); });
}

void asyncFinalTrampoline(void* record, wstr&, respType result, PropertyBag& bag, MsgBinary* attachment) {
    // From here the request is no longer in the map, so a shutdown will not end it again. The
    // local owner keeps the record alive until this function returns.
    const std::unique_ptr<HostCallbacks> host = closeRequest(record);
    explainFailure(result, bag);
    // An ordinary request is answered on the thread that brings the result. One in poll mode is
    // answered directly only while this thread is delivering, and is held otherwise.
    if (!host->polledQueue || PollModeDelivery::isOnThisThread()) return callFinal(*host, result, bag, attachment);

    // The attachment belongs to the framework and may be gone by the time of the poll, so its
    // content moves out. It is shared because std::function needs a callable that can be copied.
    const auto bytes = attachment ? std::make_shared<MsgBinary>(std::move(*attachment)) : nullptr;
    // Borrowed bytes would not outlast this call, so they are copied now.
    if (bytes) ownBytes(*bytes);
    holdEnding(*host->polledQueue,
               [host = *host, result, bag, bytes]() mutable { callFinal(host, result, bag, bytes.get()); });
}

// Null stands for no id. A caller that passes a plain C string gets a temporary wstr, which lives
// until the whole call expression ends, so the pointer holds during the send.
const wstr* unlessEmpty(const wstr& id) {
    return id.empty() ? nullptr : &id;
}

}  // namespace

void CORE::endOpenRequests() {
    coresync lock{g_messaging->flatInterfaceLock};
    // The whole map is taken out under the lock and walked after the unlock, so a final callback
    // can use the interface again without meeting the lock. The local map owns the records until
    // the loop is done.
    const auto abandoned = std::exchange(g_flat->openRequests, {});
    lock.unlock();
    for (const auto& [key, host] : abandoned) {
        PropertyBag response;
        explainFailure(respType::ShuttingDown, response);
        // Goes past the trampoline, so poll-mode requests get their callback here too and are not
        // held for a poll that will not come.
        callFinal(*host, respType::ShuttingDown, response, nullptr);
    }
}

int rmx_sendMsg(const wchar_t* queue, const wchar_t* hint, RmxBag* request, RmxBag* response, RmxChannel* channel) {
    // The zero for the timeout becomes INFINITE in the extended form.
    return rmx_sendMsgEx(queue, hint, request, response, channel, {}, {}, {}, {}, {}, {}, {}, {}, {}, {});
}

int rmx_sendMsgEx(const wchar_t* queue, const wchar_t* hint, RmxBag* request, RmxBag* response, RmxChannel* channel,
                  AsyncFragmentCallback fragment, void* fragmentContext, unsigned long timeoutMs, HANDLE abortHandle,
                  const void* data, size_t size, int take, void** responseData, size_t* responseSize,
                  const wchar_t* messageId) {
    // Gives the failure text a bag to go into even if the caller passed null for the response.
    const BagOrEmpty answer{response};
    HostCallbacks callbacks{.fragment = fragment, .context = fragmentContext};
    MsgBinary attachment = borrowed(data, size);
    MsgBinary received;
    // Both outputs are needed. With only one of them, no bytes are requested and neither is
    // written.
    const bool wantsBytes = responseData && responseSize;

    const respType result = Relaymesh::System()->SendMsg(
        queue, hint, *BagOrEmpty{request}, *answer, fragment ? asyncFragmentTrampoline : nullptr, &callbacks, channel,
        timeoutMs != 0 ? timeoutMs : INFINITE, abortHandle, &attachment, take == 1, wantsBytes ? &received : nullptr,
        unlessEmpty(messageId));

    explainFailure(result, *answer);
    if (wantsBytes && result <= respType::Error) {
        // Makes the bytes a block that the caller can free. The size is then read before giveAway,
        // which sets it to 0. After a result above Error both outputs keep their old values.
        ownBytes(received);
        *responseSize = received.size;
        *responseData = giveAway(received);
    }
    return result;
}

// Nothing would tell the caller when a post or an asynchronous request is done with its bytes, so `take` copies too.

void rmx_sendAsyncMsg(const wchar_t* queue, const wchar_t* hint, RmxBag* bag, RmxChannel* channel,
                      AsyncFinalCallback final, AsyncFragmentCallback fragment, void* context, const void* data,
                      size_t size, int /*take*/, const wchar_t* messageId, int pollMode) {
    // Nothing has been registered or sent at this point, so the call leaves no open request
    // behind.
    if (!final) return SysMessage(kError, L"rmx_sendAsyncMsg called without responseFinalCallback");

    MsgBinary attachment = borrowed(data, size);
    const auto send = [&](const PropertyBag& request, const std::optional<wstr>& polledQueue) {
        // The request is registered while the arguments are evaluated, so even a final callback
        // from within SendAsyncMsg finds its record.
        Relaymesh::System()->SendAsyncMsg(queue, hint, request, asyncFinalTrampoline,
                                          fragment ? asyncFragmentTrampoline : nullptr,
                                          openRequest({final, fragment, context, polledQueue}), channel, &attachment,
                                          /*takeBinary=*/false, unlessEmpty(messageId));
    };
    const BagOrEmpty request{bag};
    if (!pollMode) return send(*request, std::nullopt);
    std::optional<PollModeDelivery> refusalAtOnce;
    // With the framework stopping or no send pool, this marks the thread as delivering for the
    // rest of the call. A final callback raised during the send then runs at once and is not held.
    if (g_messaging->isShuttingDown() || !g_messaging->sendPool.get()) refusalAtOnce.emplace();
    // The queue name is stored with the request, because holdEnding later passes it to the host's
    // poll notification.
    send(markedForPolling(*request), wstr{queue});
}

void rmx_postMsgEx(const wchar_t* queue, const wchar_t* hint, RmxBag* bag, RmxChannel* channel, const void* data,
                   size_t size, int /*take*/) {
    MsgBinary attachment = borrowed(data, size);
    Relaymesh::System()->PostMsg(queue, hint, *BagOrEmpty{bag}, channel, &attachment, /*takeBinary=*/false);
}

void rmx_postMsg(const wchar_t* queue, const wchar_t* hint, RmxBag* bag, RmxChannel* channel) {
    rmx_postMsgEx(queue, hint, bag, channel, nullptr, 0, 0);
}

void rmx_broadcast(const wchar_t* eventClass, const wchar_t* eventName, RmxBag* bag, RmxChannel* channel) {
    Relaymesh::System()->BroadcastMsg(eventClass, eventName, *BagOrEmpty{bag}, channel);
}

wchar_t* rmx_newMessageId() {
    // The temporary id lives until the end of the full expression, so it is still there while
    // rmx_strdup copies it.
    return rmx_strdup(MessageHandler::GenerateId().c_str());
}
