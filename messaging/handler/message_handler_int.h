/// `MessageHandlerInt`: the private part of a `MessageHandler`; its open requests and its two response queues.
///
/// It is reference counted, so a response that is being handled keeps it alive after the handler has gone. Making one
/// costs no kernel object: the response queues are made when the first request needs them. No callback runs, and
/// nothing is routed, under its lock.
#pragma once

#include <relaymesh/coreref.h>
#include <relaymesh/message.h>

#include <atomic>
#include <functional>
#include <vector>

#include "libs/common/runtime/condition.h"
#include "messaging/handler/message_wait.h"

namespace CORE {

class handlerQueue;

/// What a handler knows of the work item that it belongs to.
class HandlerOwner {
public:
    virtual wstr workerName() const = 0;

    /// The request being served, or null.
    virtual const Message* servedRequest() const = 0;

protected:
    ~HandlerOwner() = default;
};

/// What a sender says of a message; see `MessageHandler::SendMsg`.
struct OutgoingMessage {
    const wchar_t* queue;
    const wchar_t* hint;
    const PropertyBag& bag;
    MessageChannel* channel = nullptr;
    MsgBinary* binary = nullptr;
    bool takeBinary = true;
    const wstr* id = nullptr;
    bool skipSenderIdentity = false;
};

/// How long a thread is ready to wait.
struct WaitLimit {
    unsigned long timeoutMs;
    HANDLE abortHandle;
};

/// Where the result of a request goes.
struct ResultPlace {
    respType& result;
    PropertyBag& response;
    MsgBinary* binary;
};

class MessageHandlerInt final : public coreref {
public:
    MessageHandlerInt();
    ~MessageHandlerInt() override;

    /// Both are set before the handler is used. The owner gives its response queues their name and its requests their
    /// language, and must live as long as messages are sent.
    void setOwner(const HandlerOwner* owner) { owner_ = owner; }
    void setFilterName(const wstr& name) { filterName_ = name; }

    /// Has the handler's messages judged by the peer of `channel`, which it holds until it is closed.
    void setRequestChannel(MessageChannel* channel);

    /// Refuses all further use, cancels the open requests and wakes the threads that wait for them. The cancels are
    /// routed on this thread.
    void Close();

    /// Undoes `Close`, for the framework object at a new start.
    void reopen() { closing_ = false; }

    /// Forgets every open request.
    void FreeWaits();

    /// The handler is closing, or the framework is shutting down.
    bool isRefusing() const;

    /// Notes the channel by which the request of `wait` leaves, and the routes that it still has before it.
    void SetWaitRoute(MessageWait& wait, MessageChannel& channel, const wstr& routePrefix);

    /// Null when the bag is more than a message can hold.
    MessagePtr BuildMessage(MessageKind kind, const OutgoingMessage& outgoing);

    /// Opens a wait for `request` and routes it; the wait may be completed before this returns. Null, after the final
    /// callback has been told, when no response could come back.
    Ref<MessageWait> RegisterWait(MessagePtr request, const ResponseCallbacks& callbacks);

    /// Waits on `event` for the end of a synchronous request, and closes its wait whatever the outcome.
    void awaitResult(MessageWait& wait, HANDLE event, WaitLimit limit, ResultPlace place);

    /// Collects the asynchronous request `handle`, or any one when `handle` is null, and returns the handle collected.
    void* collect(const void* handle, WaitLimit limit, ResultPlace place);

    unsigned long collectableCount();
    void cancel(const wstr& id, const wstr& queue);

    /// Has `response` handled by the response queue of its request, here or on the send pool.
    void routeToWait(MessagePtr response);

    /// Gives a fragment to its callback, or completes the wait of a final response.
    void ResponseHandler(Message& response);

    /// Ends the requests that left by `channel` with `ShuttingDown`. Runs no callback and waits for nothing.
    void FailChannelWaits(const MessageChannel& channel);

    /// Has the responses to `request` expected on its send channel.
    bool retargetWait(const Message& request);

private:
    using Waits = std::vector<Ref<MessageWait>>;
    using WaitTest = std::function<bool(const MessageWait&)>;

    void inheritLanguage(Message& message) const;
    void SendCancel(const MessageWait& wait);
    void cancelOpenRequests(const wstr& id, const wstr& queue);
    void endWaits(const WaitTest& isEnding, respType result);

    // All of these are called with the lock held once; those that are given it may release it.
    Ref<handlerQueue>& queueFor(bool synchronous) { return synchronous ? syncQueue_ : asyncQueue_; }
    const wstr* ResponseQueueName(bool synchronous);
    MessageWait* findOpenWait(const wstr& id) const;
    Waits waitsWhere(const WaitTest& matches) const;
    void RemoveWait(const MessageWait& wait);
    Waits abandonWaits();
    void* TakeWaitResult(coresync& lock, Ref<MessageWait> wait, ResultPlace place);
    void deliverFragment(coresync& lock, MessageWait& wait, Message& fragment);
    void deliverFinal(coresync& lock, MessageWait& wait, Message& response);
    void awaitFragmentCallbacks(const MessageWait& wait);
    [[nodiscard]] bool complete(MessageWait& wait, respType result);
    void withdrawEvent(HANDLE event);

    std::atomic<bool> closing_ = false;
    const HandlerOwner* owner_ = nullptr;
    wstr filterName_;

    corecritsec lock_;
    Condition fragmentDelivered_;
    Ref<MessageChannel> requestChannel_;
    Ref<handlerQueue> syncQueue_;
    Ref<handlerQueue> asyncQueue_;
    Waits waits_;  ///< oldest first
};

/// Calls a final callback with the payload of `response`, or with none, and survives whatever it does.
void InvokeFinalCallback(const ResponseCallbacks& callbacks, wstr id, respType result, Message* response);

}  // namespace CORE
