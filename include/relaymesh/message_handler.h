/// `MessageHandler`: the sending side of the framework object, of work items and of filters.
///
/// A queue name may start with routes in square brackets: `[machine]`, `[]` for this machine, `[local]` for this
/// process, `[program\session]` or `[program\session\pid]`. Every request ends with exactly one result, and its
/// fragments are delivered in order before that result.
///
/// Ownership and threading: any thread may call any operation, also several at once. A message takes its own copy of
/// the bag and of borrowed bytes, so the caller's are free again when the call returns. Callbacks run with no lock
/// held, on a framework thread or, when the answer is made during the call, on the caller's; what they are given is
/// valid until they return.
///
/// Layer: messaging
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/channel_types.h>
#include <relaymesh/corestring.h>
#include <relaymesh/msg_binary.h>
#include <relaymesh/property_bag.h>

#include <cstdint>

namespace CORE {

class MessageHandlerInt;

class RMX_API MessageHandler {
public:
    /// The result of a request.
    enum respType : int32_t {
        Ok,
        Error,           ///< the worker failed, or the request was refused by a closing handler or stopping framework
        RoutingFailed,   ///< no route to a target in square brackets
        NoQueueHandler,  ///< no queue of that name
        NotAuthorized,
        Timeout,       ///< no final response in time, or the abort handle was set
        Cancelled,     ///< by `CancelMsg`
        ShuttingDown,  ///< the channel, the worker or the framework went away
        QueuePaused,
        SizeTooBig,   ///< the message, or its answer, does not fit the wire form
        SystemBusy,   ///< the dispatch queue of the target's process is full
        Readdressed,  ///< between frameworks only: send the request again, over a direct channel
    };

    /// Programs that `AddLocalRouting` knows by name.
    enum KnownLocalRoutes : int32_t { SessionManagerRoute, ShellRoute };

    using FragmentCallback = void (*)(void* context, wstr& id, PropertyBag& fragment, MsgBinary* binary);
    using FinalCallback = void (*)(void* context, wstr& id, respType result, PropertyBag& response, MsgBinary* binary);

    /// Copies are shallow: both objects use one private part, and only one of the two may be destroyed.
    MessageHandler(const MessageHandler&) = default;
    MessageHandler& operator=(const MessageHandler&) = default;

protected:
    MessageHandler();

    /// Cancels the open requests. Their final callbacks are not called.
    virtual ~MessageHandler();

public:
    virtual long AddRef() = 0;
    virtual long Release() = 0;

    /// Sends a request and waits for its result.
    ///
    /// Gives `Timeout`, and cancels the request, when `timeoutMs` passes or `abortHandle` is set first; gives `Error`
    /// when the handler closes or the framework stops. `onFragment` is not running and will not run again once the call
    /// has returned. A null `channel` lets the queue name choose the way. With `takeBinary` the message takes the bytes
    /// of `requestBinary` and leaves it empty. `id` replaces the generated message id, so that another thread can
    /// cancel the request. A work item's messages are judged by the identity of the sender that it serves, unless
    /// `skipSenderIdentity` is set.
    respType SendMsg(const wchar_t* queue, const wchar_t* hint, const PropertyBag& request, PropertyBag& response,
                     FragmentCallback onFragment = nullptr, void* context = nullptr, MessageChannel* channel = nullptr,
                     unsigned long timeoutMs = INFINITE, HANDLE abortHandle = nullptr,
                     MsgBinary* requestBinary = nullptr, bool takeBinary = true, MsgBinary* responseBinary = nullptr,
                     const wstr* id = nullptr, bool skipSenderIdentity = false);
    respType SendMsg(const wchar_t* queue, const wchar_t* hint, const PropertyBag& request);

    /// Sends a message to which nothing comes back, not even a refusal.
    void PostMsg(const wchar_t* queue, const wchar_t* hint, const PropertyBag& bag, MessageChannel* channel = nullptr,
                 MsgBinary* binary = nullptr, bool takeBinary = true, bool skipSenderIdentity = false);
    void PostMsg(const wchar_t* queue, const wchar_t* hint);

    /// Sends a request without waiting. Its result goes to `onFinal` or, without one, is kept for `WaitAsync` and
    /// `WaitAsyncAll`; the returned handle is valid until then. Null: the request was refused, and `onFinal` has been
    /// told.
    void* SendAsyncMsg(const wchar_t* queue, const wchar_t* hint, const PropertyBag& request,
                       FinalCallback onFinal = nullptr, FragmentCallback onFragment = nullptr, void* context = nullptr,
                       MessageChannel* channel = nullptr, MsgBinary* binary = nullptr, bool takeBinary = true,
                       const wstr* id = nullptr, bool skipSenderIdentity = false);

    /// Collects the result of one request and returns its handle. Null: the request is unknown, has a final callback or
    /// is awaited by another thread; or it has not ended in time, and stays open.
    void* WaitAsync(void* handle, respType& result, PropertyBag& response, MsgBinary* binary = nullptr,
                    unsigned long timeoutMs = INFINITE, HANDLE abortHandle = nullptr);

    /// `WaitAsync` for whichever outstanding request ends first; the oldest, when several have ended.
    void* WaitAsyncAll(respType& result, PropertyBag& response, MsgBinary* binary = nullptr,
                       unsigned long timeoutMs = INFINITE, HANDLE abortHandle = nullptr);

    /// The number of requests that `WaitAsyncAll` could collect or wait for.
    unsigned long GetAsyncOutstandingCount();

    /// Ends the open requests of this id with `Cancelled` and tells their target. `queue` addresses that notice when
    /// the request's own route does not.
    void CancelMsg(const wchar_t* id, const wchar_t* queue = nullptr);

    /// Has the "System" queue behind `routePrefix` hand an event to all its workers. Adds the class and the name to
    /// `data`; sends nothing when either is empty.
    void BroadcastMsg(const wchar_t* eventClass, const wchar_t* eventName, PropertyBag& data,
                      MessageChannel* channel = nullptr, const wchar_t* routePrefix = nullptr,
                      bool skipSenderIdentity = false);

    /// A fragment callback that merges each fragment into the `PropertyBag` that `context` points to.
    static void CBFragmentMerge(void* context, wstr& id, PropertyBag& fragment, MsgBinary* binary);

    /// Posts `size` bytes, which start `headRoom` bytes after `data`, to a fast-path queue. With `release` the buffer
    /// is borrowed until that is called; without, it is free when the call returns. False: refused, and the buffer
    /// stays the caller's.
    bool PostMsgFast(uint32_t queueNumber, uint32_t value, const uint8_t* data, uint32_t size, uint32_t headRoom,
                     uint32_t tailRoom, MessageChannel* channel, FastPathRelease release = nullptr,
                     bool unprotected = false);

    /// The most data that one fast-path frame carries over `channel`.
    static uint32_t getFastPathMaxDataSize(MessageChannel* channel, bool unprotected);

    /// The room to leave around `dataSize` bytes so that `PostMsgFast` need not copy them.
    static void FastPathSizeInfo(MessageChannel* channel, uint32_t dataSize, uint32_t* headRoom, uint32_t* tailRoom,
                                 uint32_t alignment, bool unprotected);

    /// The direct channel that stands in for `channel` on the way to `queue`, or null. No reference is taken.
    static MessageChannel* GetDirectChannelForQueue(MessageChannel* channel, const wchar_t* queue);

    /// The shared-memory channel to the node manager or, with a name, the direct channel to that queue; null when
    /// there is none. The caller gets a reference.
    static MessageChannel* GetSharedMemoryChannel(const wchar_t* queue);

    /// "[machine]queue"; a null machine stands for this one.
    static wstr AddRouting(const wchar_t* queue, const wchar_t* machine);

    /// "[", `exe`, `session` and `queue` with nothing between them: the caller supplies the backslash and the closing
    /// bracket.
    static wstr AddLocalRouting(const wchar_t* queue, const wchar_t* exe, unsigned long session);

    /// The same for a known program, whose name comes with its backslash.
    static wstr AddLocalRouting(const wchar_t* queue, KnownLocalRoutes route, unsigned long session);

    /// Makes messages to `queue` that name no channel leave by the session channel, or takes one such call back.
    static void AddLocalAutoQueueRouting(const wchar_t* queue, bool add);

    /// The 36-character text of a new UUID.
    static wstr GenerateId();

    static wstr respTypeName(respType result);

    MessageHandlerInt* get_pinth() const { return pinth_; }

protected:
    /// `AddRef` and `Release` for a derived class that keeps its count, which starts at 1, in `count`. The last release
    /// deletes the object; its destructor may still send messages.
    static long addRefTo(long& count);
    long releaseFrom(long& count);

    /// `releaseFrom` for a class that deletes the object itself when this returns 0.
    static long dropRefFrom(long& count);

private:
    MessageHandlerInt* pinth_;
};

using respType = MessageHandler::respType;

}  // namespace CORE
