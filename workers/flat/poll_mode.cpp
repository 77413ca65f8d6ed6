/*
 * Queues the endings of poll-mode requests and runs one held answer per call on the polling
 * thread. `deliverHeldAnswer` tries held responses before held endings, and keeps a
 * `PollModeDelivery` alive meanwhile so that a final callback reached on the way runs at once and
 * is not held again. The flat-interface lock covers only the queues and pointers; callbacks run
 * after its release, so they may call back in.
 */
#include "workers/flat/poll_mode.h"

#include "messaging/handler/response_routing.h"
#include "messaging/messaging_state.h"
#include "workers/flat/flat_state.h"

namespace CORE {
namespace {

constinit thread_local bool t_delivering = false;

/// Null when nothing is held.
template <class Held>
Held takeOldest(std::deque<Held>& queue) {
    const coresync lock{g_messaging->flatInterfaceLock};
    if (queue.empty()) return nullptr;
    Held oldest = std::move(queue.front());
    queue.pop_front();
    return oldest;
}

}  // namespace

PollModeDelivery::PollModeDelivery() : wasOnThisThread_{std::exchange(t_delivering, true)} {}

PollModeDelivery::~PollModeDelivery() {
    // Restores the earlier value and not plain false, so the end of a nested delivery does not end
    // the outer one.
    t_delivering = wasOnThisThread_;
}

bool PollModeDelivery::isOnThisThread() {
    return t_delivering;
}

PropertyBag markedForPolling(const PropertyBag& bag) {
    coresync lock{g_messaging->flatInterfaceLock};
    if (!g_flat->pollFilter) g_flat->pollFilter = makeRef<AsyncPollFilter>();
    lock.unlock();
    PropertyBag marked{bag};
    marked.set(kPollMarker, L"TRUE");
    return marked;
}

void holdEnding(const wstr& queue, std::function<void()> finalCallback) {
    coresync lock{g_messaging->flatInterfaceLock};
    g_flat->heldEndings.push_back(std::move(finalCallback));
    // Only the step from none to one notifies: three endings in a row give one call. The poller
    // must therefore go on until `deliverHeldAnswer` returns false.
    const bool isFirst = g_flat->heldEndings.size() == 1;
    lock.unlock();
    if (isFirst) notifyPoller(queue);
}

bool deliverHeldAnswer() {
    const PollModeDelivery delivery;
    while (MessagePtr response = takeOldest(g_messaging->heldResponses)) {
        // A response that is turned down here is passed over for the next one, so true means that
        // an answer was delivered.
        if (RouteResponsePolled(std::move(response))) return true;
    }
    const std::function<void()> finalCallback = takeOldest(g_flat->heldEndings);
    if (finalCallback) finalCallback();
    return finalCallback != nullptr;
}

void notifyPoller(const wstr& name) {
    coresync lock{g_messaging->flatInterfaceLock};
    const PollNotifyCallback notify = g_messaging->pollNotify;
    lock.unlock();
    if (notify) notify(name.c_str());
}

}  // namespace CORE
