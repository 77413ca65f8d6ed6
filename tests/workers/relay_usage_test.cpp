// What a node manager keeps of the requests that it relays to a kept worker and that their senders cancel, once the
// senders' channels have closed.
//
// The test relays as many as it can afford. For a long run, `relay_usage_test.exe --role=measure COUNT` relays COUNT
// and prints the node manager's usage before and after.
#include <cstdio>
#include <sstream>

#include "tests/support/keeping_worker.h"
#include "tests/support/node_manager.h"
#include "tests/support/process_usage.h"

namespace CORE {
namespace {

using namespace support;

constexpr wchar_t kKeeper[] = L"UsageKeeper";

/// Each sender's channel carries so many requests before it closes.
constexpr int kPerChannel = 500;

/// A node manager that tells its usage whenever its parent asks.
TEST_ROLE(nodeManager) {
    Relaymesh::Start(Relaymesh::kTargetNodeManager, Relaymesh::notifyPlugins, /*numThreads=*/8);
    if (!Relaymesh::Ready()) return 1;
    tellParent("ready");
    while (hearParent()) {
        const ProcessUsage usage = processUsage();
        tellParent(std::to_string(usage.threads) + ' ' + std::to_string(usage.handles) + ' ' +
                   std::to_string(usage.heapBytes));
    }
    Relaymesh::Shutdown();
    return 0;
}

/// A client of the node manager with the kept worker, which the node manager relays to.
TEST_ROLE(service) {
    const RunningFramework framework{{.flags = kStartSessionSide | kStartNoDirectChannels, .ready = false}};
    addKeepingWorker(kKeeper);
    Relaymesh::Ready();
    tellParent("ready");
    while (hearParent()) {
    }
    return 0;
}

ChildProcess started(ChildProcess child) {
    EXPECT_TRUE(child.waitForLine("ready"));
    return child;
}

/// This process sends the requests, each batch over a channel of its own, and cancels them.
class RelayedCancels {
public:
    RelayedCancels()
        : nodeManager_{started(ChildProcess::roleAs(L"qvnd.exe", "nodeManager"))},
          service_{started(ChildProcess::role("service"))},
          framework_{{.flags = kStartSessionSide | kStartNoDirectChannels}},
          session_{awaitSessionChannel()} {}

    /// False when a request was not kept, not cancelled or not aborted in time.
    bool relay(int count) {
        for (int sent = 0; sent < count; sent += kPerChannel) {
            if (!relayOverNewChannel(std::min(kPerChannel, count - sent))) return false;
        }
        return true;
    }

    ProcessUsage nodeManagerUsage() {
        ProcessUsage usage{};
        std::istringstream line{nodeManager_.ask("usage").value_or("")};
        line >> usage.threads >> usage.handles >> usage.heapBytes;
        return usage;
    }

    /// Once the node manager has let go of what it lets go of: its handles stay the same for a while.
    ProcessUsage settledUsage() {
        constexpr int kSameReadings = 10;
        ProcessUsage usage = nodeManagerUsage();
        int same = 0;
        static_cast<void>(eventually([&] {
            const ProcessUsage now = nodeManagerUsage();
            same = now.handles == usage.handles ? same + 1 : 0;
            usage = now;
            return same == kSameReadings;
        }));
        return usage;
    }

    int kept() {
        const Answer answer = ask(kKeeper, L"Count", {}, {.channel = session_.get()});
        return answer.result == respType::Ok ? answer.bag.getInt(L"kept", -1) : -1;
    }

private:
    /// The channel closes when it is done, as a sender's does when it ends.
    bool relayOverNewChannel(int count) {
        // The service announces the keeper once its connection to the node manager, which `Ready` leaves to a thread,
        // is up; that may be after it has said it is ready, and a "Hang" that came before would be refused. So each
        // batch starts once the node manager reaches the keeper and the keeper holds nothing.
        if (!eventually([&] { return kept() == 0; })) return failed("kept before the requests", 0, kept());
        const Channel origin = connectToNodeManager();
        if (!origin) return failed("no channel to the node manager");
        std::vector<Pending> requests;
        requests.reserve(count);
        for (int i = 0; i < count; ++i)
            requests.emplace_back(kKeeper, L"Hang", PropertyBag{}, SendOptions{origin.get()});
        // Each cancel then finds its request at the node manager.
        if (!eventually([&] { return kept() == count; })) return failed("kept", count, kept());
        for (const Pending& request : requests) request.cancel();
        for (const Pending& request : requests) {
            if (const Answer answer = request.answer(); answer.result != respType::Cancelled)
                return failed("a cancelled request's result", static_cast<int>(respType::Cancelled),
                              static_cast<int>(answer.result));
        }
        if (!eventually([&] { return kept() == 0; })) return failed("kept after the cancels", 0, kept());
        return true;
    }

    static bool failed(const char* what) {
        ADD_FAILURE() << what;
        return false;
    }
    static bool failed(const char* what, int expected, int seen) {
        ADD_FAILURE() << what << ": expected " << expected << ", saw " << seen;
        return false;
    }

    ChildProcess nodeManager_;
    ChildProcess service_;
    RunningFramework framework_;
    Channel session_;
};

std::string describe(const ProcessUsage& usage) {
    return std::to_string(usage.threads) + " threads, " + std::to_string(usage.handles) + " handles, " +
           std::to_string(usage.heapBytes / 1024) + " KiB of heap";
}

/// Prints the node manager's usage after one channel's worth, and after `COUNT` more.
TEST_ROLE(measure) {
    const int count = std::stoi(args.at(0));
    RelayedCancels relayed;
    if (!relayed.relay(kPerChannel)) return 1;
    const ProcessUsage before = relayed.settledUsage();
    if (!relayed.relay(count)) return 1;
    const ProcessUsage after = relayed.settledUsage();
    std::printf("node manager before: %s\nnode manager after %d relayed and cancelled requests: %s\n",
                describe(before).c_str(), count, describe(after).c_str());
    return 0;
}

TEST(RelayUsageTest, ANodeManagerLetsGoOfCancelledRequestsWhoseSendersHaveGone) {
    constexpr int kChannels = 8;
    // Each sender's channel that the node manager kept would leave a handle, and its requests some 200 KiB of heap.
    constexpr size_t kHandlesLeft = kChannels / 2;
    constexpr size_t kHeapLeft = 256 * 1024;
    RelayedCancels relayed;
    ASSERT_TRUE(relayed.relay(kPerChannel));
    const ProcessUsage before = relayed.settledUsage();

    ASSERT_TRUE(relayed.relay(kChannels * kPerChannel));
    EXPECT_TRUE(eventually([&] {
        const ProcessUsage now = relayed.nodeManagerUsage();
        return now.handles <= before.handles + kHandlesLeft && now.heapBytes <= before.heapBytes + kHeapLeft;
    })) << "before: "
        << describe(before) << "; after: " << describe(relayed.nodeManagerUsage());
}

}  // namespace
}  // namespace CORE
