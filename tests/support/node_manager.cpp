/*
 * Runs the node manager as a child process and obtains channels to it. The port is chosen once and
 * kept, so a restarted process can be reached where the old one was.
 */
#include "tests/support/node_manager.h"

#include "tests/support/files.h"
#include "tests/support/framework.h"
#include "tests/support/free_port.h"

namespace support {
namespace {

// Waits for the child's "ready" line, so that callers can connect straight away. A failed start
// marks the test as failed but still returns the process.
ChildProcess startNodeManager(uint16_t port) {
    ChildProcess process{besideProgram(L"qvnd.exe"), {std::to_wstring(port)}};
    EXPECT_TRUE(process.waitForLine("ready")) << "the node manager did not start";
    return process;
}

}  // namespace

NodeManager::NodeManager() : port_{freePort()}, process_{startNodeManager(port_)} {}

bool NodeManager::stop() {
    // The end of its input is the child's signal to shut down; only exit code 0 counts as success.
    process_.closeInput();
    return process_.wait() == 0u;
}

void NodeManager::restart() {
    process_.kill();
    process_ = startNodeManager(port_);
}

Channel connectToNodeManager(CORE::channelErrorTypes* error) {
    return closing(mesh().ConnectChannel(CORE::channelTypes::sharedMemory, nullptr, nullptr, nullptr, nullptr, nullptr,
                                         nullptr, 0, error));
}

Channel awaitSessionChannel(const Channel& previous) {
    Channel channel;
    const bool connected = eventually([&] {
        channel = {CORE::Relaymesh::GetSessionChannel(),
                   [](CORE::MessageChannel* held) { mesh().ChannelRelease(held); }};
        return channel && channel != previous;
    });
    // At the deadline `channel` may still hold the previous one, so null is returned in its place.
    return connected ? channel : nullptr;
}

}  // namespace support
