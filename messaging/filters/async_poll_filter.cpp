#include "messaging/filters/async_poll_filter.h"

#include "messaging/filters/filter_run.h"
#include "messaging/messaging_state.h"

namespace CORE {
namespace {

void holdBack(MessagePtr response, const wstr& queue) {
    coresync lock{g_messaging->flatInterfaceLock};
    const PollNotifyCallback notify = g_messaging->heldResponses.empty() ? g_messaging->pollNotify : nullptr;
    g_messaging->heldResponses.push_back(std::move(response));
    lock.unlock();
    if (notify) notify(queue);
}

}  // namespace

AsyncPollFilter::AsyncPollFilter() : MessageFilter{L"*", L"*", Normal, false} {}

void AsyncPollFilter::onRequest(wstr&, wstr&, PropertyBag& bag, MsgBinary*, MessageChannel*&, bool wantsResponse,
                                msgtype direction) {
    const bool sentHere = direction == LocalToLocal || direction == LocalToRemote;
    if (!sentHere || !wantsResponse || !bag.contains(kPollMarker)) return;
    bag.remove(kPollMarker);
    const PropertyBag noContext;
    wantResponse(&noContext);
}

void AsyncPollFilter::onResponse(wstr&, wstr&, respType, PropertyBag&, MsgBinary*, bool, PropertyBag*, msgtype) {
    takeResponseOver(holdBack);
}

}  // namespace CORE
