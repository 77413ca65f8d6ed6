// What the flat interface keeps for the whole process, and the conversions that its files share.
#pragma once

#include <relaymesh/property_bag.h>
#include <relaymesh/ref.h>
#include <relaymesh/rmx.h>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "libs/common/process_wide.h"
#include "messaging/filters/async_poll_filter.h"
#include "workers/flat/worker_extension.h"

namespace CORE {

/// Where the answers to one request go.
struct HostCallbacks {
    AsyncFinalCallback final;
    AsyncFragmentCallback fragment;
    void* context;
    std::optional<wstr> polledQueue;  ///< Where a request in poll mode went.
};

struct FlatState {
    bool initialised = false;
    std::atomic<CapiChannelCallback> channelCallback = nullptr;

    // Guarded by the flat-interface lock, and released outside it: both wait for callbacks that take that lock.
    Ref<AsyncPollFilter> pollFilter;
    std::vector<Ref<WorkerExtension>> polledWorkers;

    // Guarded by the flat-interface lock.
    std::deque<std::function<void()>> heldEndings;
    std::map<const void*, std::unique_ptr<HostCallbacks>> openRequests;  ///< The asynchronous ones, by address.
};

extern ProcessWide<FlatState> g_flat;

/// After a shutdown, which forgets the requests that are still open: gives each its final callback.
void endOpenRequests();

/// The caller's bag or, for null, a new empty one.
class BagOrEmpty {
public:
    explicit BagOrEmpty(PropertyBag* given) : bag_{given ? *given : empty_.emplace()} {}

    PropertyBag& operator*() const { return bag_; }

private:
    std::optional<PropertyBag> empty_;
    PropertyBag& bag_;
};

/// Refers to the caller's bytes without owning them.
inline MsgBinary borrowed(const void* data, size_t size) {
    return {data, size, /*copy=*/false};
}

}  // namespace CORE
