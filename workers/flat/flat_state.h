// What the flat interface keeps for the whole process, and the conversions that its files share.
#pragma once

#include <relaymesh/property_bag.h>
#include <relaymesh/ref.h>
#include <relaymesh/rmx.h>

#include <atomic>
#include <optional>
#include <vector>

#include "libs/common/process_wide.h"
#include "messaging/async_poll_filter.h"
#include "workers/flat/worker_extension.h"

namespace CORE {

struct FlatState {
    bool initialised = false;
    std::atomic<CapiChannelCallback> channelCallback = nullptr;

    // Guarded by the flat-interface lock, and released outside it: both wait for callbacks that take that lock.
    Ref<AsyncPollFilter> pollFilter;
    std::vector<Ref<WorkerExtension>> polledWorkers;
};

extern ProcessWide<FlatState> g_flat;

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
