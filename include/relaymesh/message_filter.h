/// `MessageFilter`: sees the requests and posts of its process before they are delivered or sent on. It may change
/// them, answer them in the worker's place, drop them, or ask to see their responses.
///
/// Filters run by priority, then in the order of their creation; for responses, in the opposite order.
///
/// Ownership and threading: a filter is reference counted. It is in force from the moment that this base is
/// constructed, so one that has state of its own is best made before the traffic that it matches begins. Its last
/// `Release` waits for its running callbacks, and so must not come from one of them. Callbacks run on many threads at
/// once, with no lock held, and may send messages. An exception from a callback answers the request with `Error`.
///
/// Layer: messaging
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>
#include <relaymesh/message_handler.h>

#include <cstdint>

namespace CORE {

struct FilterRecord;

class RMX_API MessageFilter : public MessageHandler {
public:
    /// Any other value counts as `Low`.
    enum priority : int32_t { High, Normal, Low };

    /// The way of the request, also when a callback is shown its response.
    enum msgtype : int32_t { LocalToLocal, LocalToRemote, RemoteToLocal, bypassRouted };

    /// The patterns ignore case and may hold '*' and '?'. With `routed` the filter also sees the requests that this
    /// process only forwards.
    MessageFilter(const wstr& queueSpec, const wstr& hintSpec, priority rank = Normal, bool routed = false);

    /// Copies are shallow: both objects use one registration, and only one of the two may be destroyed.
    MessageFilter(const MessageFilter&) = default;
    MessageFilter& operator=(const MessageFilter&) = default;

    ~MessageFilter() override;
    long AddRef() override;
    long Release() override;

    /// Shows a matching message; what the callback changes is changed in the message. `attachment` is never null.
    virtual void onRequest(wstr& targetQueue, wstr& hint, PropertyBag& bag, MsgBinary* attachment,
                           MessageChannel*& arrivalChannel, bool wantsResponse, msgtype direction);

    /// Shows each fragment and the final response of a request for which the filter called `wantResponse`, before the
    /// sender gets it. `queue`, `hint` and `context` are as they were at that call.
    virtual void onResponse(wstr& queue, wstr& hint, respType result, PropertyBag& bag, MsgBinary* attachment,
                            bool final, PropertyBag* context, msgtype direction);

    /// Within `onRequest`: ends the message here. A request is answered `NoQueueHandler`.
    void dropRequest();

    /// Within `onRequest`: ends a request here with this answer. With `detach` the answer takes the bytes of `binary`.
    void respond(const PropertyBag& bag, respType result = Ok, MsgBinary* binary = nullptr, bool detach = false);

    /// Within `onRequest`: sends a fragment of the answer. The request goes on.
    void responseFragment(const PropertyBag& bag, MsgBinary* binary = nullptr, bool detach = false);

    /// Within `onRequest`: asks for `onResponse`. A copy of `context` travels with the request, to other processes too.
    void wantResponse(const PropertyBag* context = nullptr);

    static wstr msgTypeName(msgtype direction);

private:
    FilterRecord* record_;
    long refCount_ = 1;
};

}  // namespace CORE
