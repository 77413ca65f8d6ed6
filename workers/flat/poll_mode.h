// Keeps the answers to poll-mode requests for the thread that polls.
//
// The poll filter holds back the responses of a worker. A request can also end without one: its queue is unknown, its
// channel is lost, the framework stops. Such an ending is held back here.
#pragma once

#include <relaymesh/property_bag.h>

#include <functional>

namespace CORE {

/// While it lives, poll-mode callbacks may run on the calling thread.
class PollModeDelivery {
public:
    PollModeDelivery();
    ~PollModeDelivery();
    PollModeDelivery(const PollModeDelivery&) = delete;
    PollModeDelivery& operator=(const PollModeDelivery&) = delete;

    static bool isOnThisThread();

private:
    const bool wasOnThisThread_;
};

/// Marks a copy, since the caller may use its bag again for a request that is not to be held back.
PropertyBag markedForPolling(const PropertyBag& bag);

/// Keeps the final callback of a request to `queue` for `deliverHeldAnswer`, and tells the host to poll.
void holdEnding(const wstr& queue, std::function<void()> finalCallback);

/// Runs the callback of one answer that was held back; false when there is none.
bool deliverHeldAnswer();

/// Calls the host's poll notification, if it has set one.
void notifyPoller(const wstr& name);

}  // namespace CORE
