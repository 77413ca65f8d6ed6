// The example node manager in a process of its own, and channels to it. The test program NEEDS qvnd.
//
//     support::NodeManager nodeManager;
//     support::RunningFramework framework{{.flags = CORE::kStartSessionSide}};
//     const auto channel = support::awaitSessionChannel();
//     EXPECT_EQ(support::ask(support::kNodeEcho, L"Hi", {}, {.channel = channel.get()}).result, respType::Ok);
#pragma once

#include <relaymesh/relaymesh.h>

#include "tests/support/channels.h"
#include "tests/support/child_process.h"

namespace support {

/// The node manager's own queue, which answers with the request's bag and attachment.
inline constexpr wchar_t kNodeEcho[] = L"NodeEcho";

/// Listens, on shared memory and on a free TCP port, when the constructor returns. It is killed when the object goes.
class NodeManager {
public:
    NodeManager();

    /// Has it shut down in good order; false unless it did so by the deadline.
    [[nodiscard]] bool stop();
    void kill() { process_.kill(); }

    /// Kills it, if it still runs, and starts another on the same port.
    void restart();

    uint16_t port() const { return port_; }
    ChildProcess& process() { return process_; }

private:
    uint16_t port_;
    ChildProcess process_;
};

/// A new shared-memory channel to the node manager.
Channel connectToNodeManager(CORE::channelErrorTypes* error = nullptr);

/// The channel that the watcher keeps open, once it is another than `previous`. Null at the deadline.
Channel awaitSessionChannel(const Channel& previous = nullptr);

}  // namespace support
