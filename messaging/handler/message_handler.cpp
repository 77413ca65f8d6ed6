#include <relaymesh/log.h>
#include <relaymesh/message_handler.h>

#include <atomic>
#include <iterator>
#include <limits>

#include "messaging/filters/filter_run.h"
#include "messaging/handler/message_handler_int.h"
#include "messaging/handler/wait_event_pool.h"
#include "messaging/messaging_state.h"

namespace CORE {
namespace {

/// The count of an object that is being deleted: far from 0, whatever its destructor adds and releases.
constexpr long kDyingCount = std::numeric_limits<long>::max() / 2;

bool refusesToSend(const MessageHandlerInt& handler, const MessageChannel* channel) {
    return handler.isRefusing() || (!channel && !g_messaging->sendPool.get());
}

/// Keeps a handler while a thread waits in it. A filter's own callback is spared that: the filter outlasts it anyway,
/// and must not be released for the last time from within it.
Ref<MessageHandler> keepWhileWaiting(MessageHandler& handler) {
    return Ref<MessageHandler>::share(isInFilterCallback(handler) ? nullptr : &handler);
}

bool isEmpty(const wchar_t* text) {
    return !text || !*text;
}

}  // namespace

MessageHandler::MessageHandler() : pinth_{new MessageHandlerInt} {}

MessageHandler::~MessageHandler() {
    if (LeakAtExit) return;
    pinth_->Close();
    std::exchange(pinth_, nullptr)->Release();
}

long MessageHandler::addRefTo(long& count) {
    return ++std::atomic_ref{count};
}

long MessageHandler::dropRefFrom(long& count) {
    const std::atomic_ref shared{count};
    long before = shared;
    while (!shared.compare_exchange_weak(before, before == 1 ? kDyingCount : before - 1)) {
    }
    return before - 1;
}

long MessageHandler::releaseFrom(long& count) {
    const long left = dropRefFrom(count);
    if (left == 0) delete this;
    return left;
}

respType MessageHandler::SendMsg(const wchar_t* queue, const wchar_t* hint, const PropertyBag& request,
                                 PropertyBag& response, FragmentCallback onFragment, void* context,
                                 MessageChannel* channel, unsigned long timeoutMs, HANDLE abortHandle,
                                 MsgBinary* requestBinary, bool takeBinary, MsgBinary* responseBinary, const wstr* id,
                                 bool skipSenderIdentity) {
    if (refusesToSend(*pinth_, channel)) return Error;
    const WaitEvent event{AcquireWaitEvent()};
    if (!event) {
        SysMessage(kError, L"Could not CreateEvent for SendMsg");
        return Error;
    }
    const auto self = keepWhileWaiting(*this);
    const auto handler = Ref<MessageHandlerInt>::share(pinth_);

    MessagePtr message = handler->BuildMessage(
        MessageKind::Request, {queue, hint, request, channel, requestBinary, takeBinary, id, skipSenderIdentity});
    // Not `clear`, and not before the request has been copied: the two may be one bag, or share their items.
    response.detach(false);
    if (!message) return SizeTooBig;

    respType result = Error;
    if (const auto wait = handler->RegisterWait(std::move(message), {nullptr, onFragment, context})) {
        handler->awaitResult(*wait, event.get(), {timeoutMs, abortHandle}, {result, response, responseBinary});
    }
    return result;
}

respType MessageHandler::SendMsg(const wchar_t* queue, const wchar_t* hint, const PropertyBag& request) {
    PropertyBag response;
    return SendMsg(queue, hint, request, response);
}

void MessageHandler::PostMsg(const wchar_t* queue, const wchar_t* hint, const PropertyBag& bag, MessageChannel* channel,
                             MsgBinary* binary, bool takeBinary, bool skipSenderIdentity) {
    if (refusesToSend(*pinth_, channel)) return;
    MessagePtr message = pinth_->BuildMessage(
        MessageKind::Post, {queue, hint, bag, channel, binary, takeBinary, nullptr, skipSenderIdentity});
    if (message) RouteMessage(std::move(message));
}

void MessageHandler::PostMsg(const wchar_t* queue, const wchar_t* hint) {
    PostMsg(queue, hint, PropertyBag{});
}

void* MessageHandler::SendAsyncMsg(const wchar_t* queue, const wchar_t* hint, const PropertyBag& request,
                                   FinalCallback onFinal, FragmentCallback onFragment, void* context,
                                   MessageChannel* channel, MsgBinary* binary, bool takeBinary, const wstr* id,
                                   bool skipSenderIdentity) {
    const ResponseCallbacks callbacks{onFinal, onFragment, context};
    const auto refuse = [&](respType result) {
        InvokeFinalCallback(callbacks, id ? *id : wstr{L"0"}, result, nullptr);
        return nullptr;
    };
    if (refusesToSend(*pinth_, channel)) return refuse(ShuttingDown);

    // The final callback may run, and release this object, before the routing has returned.
    const auto handler = Ref<MessageHandlerInt>::share(pinth_);
    MessagePtr message = handler->BuildMessage(
        MessageKind::AsyncRequest, {queue, hint, request, channel, binary, takeBinary, id, skipSenderIdentity});
    if (!message) return refuse(SizeTooBig);
    return handler->RegisterWait(std::move(message), callbacks).get();
}

void* MessageHandler::WaitAsync(void* handle, respType& result, PropertyBag& response, MsgBinary* binary,
                                unsigned long timeoutMs, HANDLE abortHandle) {
    if (!handle) return nullptr;
    const auto self = keepWhileWaiting(*this);
    return Ref<MessageHandlerInt>::share(pinth_)->collect(handle, {timeoutMs, abortHandle}, {result, response, binary});
}

void* MessageHandler::WaitAsyncAll(respType& result, PropertyBag& response, MsgBinary* binary, unsigned long timeoutMs,
                                   HANDLE abortHandle) {
    const auto self = keepWhileWaiting(*this);
    return Ref<MessageHandlerInt>::share(pinth_)->collect(nullptr, {timeoutMs, abortHandle},
                                                          {result, response, binary});
}

unsigned long MessageHandler::GetAsyncOutstandingCount() {
    return pinth_->collectableCount();
}

void MessageHandler::CancelMsg(const wchar_t* id, const wchar_t* queue) {
    Ref<MessageHandlerInt>::share(pinth_)->cancel(id, queue);
}

void MessageHandler::BroadcastMsg(const wchar_t* eventClass, const wchar_t* eventName, PropertyBag& data,
                                  MessageChannel* channel, const wchar_t* routePrefix, bool skipSenderIdentity) {
    if (refusesToSend(*pinth_, channel) || isEmpty(eventClass) || isEmpty(eventName)) return;
    data.set(kBroadcastEventClass, eventClass);
    data.set(kBroadcastEventName, eventName);
    PostMsg(wstr{routePrefix} + L"System", L"Broadcast", data, channel, nullptr, true, skipSenderIdentity);
}

void MessageHandler::CBFragmentMerge(void* context, wstr&, PropertyBag& fragment, MsgBinary*) {
    static_cast<PropertyBag*>(context)->merge(&fragment, true, true);
}

wstr MessageHandler::GenerateId() {
    wstr id;
    id.newGuid();
    return id;
}

wstr MessageHandler::respTypeName(respType result) {
    constexpr const wchar_t* kNames[] = {
        L"Ok",        L"Error",        L"RoutingFailed", L"NoQueueHandler", L"NotAuthorized", L"Timeout",
        L"Cancelled", L"ShuttingDown", L"QueuePaused",   L"SizeTooBig",     L"SystemBusy"};
    const auto index = static_cast<size_t>(result);
    return index < std::size(kNames) ? kNames[index] : L"<UNKNOWN>";
}

}  // namespace CORE
