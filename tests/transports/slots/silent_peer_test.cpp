// A peer that never finishes its negotiation loses its slot when the time limit runs out, on every listener. The node
// manager is another process; this one asks for shared-memory connections and falls silent.
#include <gmock/gmock.h>

#include "tests/support/files.h"
#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/node_manager.h"
#include "tests/transports/slots/hostile_peers.h"
#include "transports/shared_memory/rpc_start_up.h"
#include "transports/shared_memory/share_connection.h"

namespace CORE {
namespace {

using namespace support;

/// A node manager that answers "slots" with the number taken, and any other line with whether its log has it.
TEST_ROLE(nodeManager) {
    const LogCapture log;
    const RunningFramework framework{{.flags = kStartNodeManager | kStartSocketListener, .ready = false}};
    mesh().SetListenPort(static_cast<uint16_t>(std::stoul(args.at(0))));
    if (!Relaymesh::Ready()) return 1;
    tellParent("ready");
    while (const auto line = hearParent()) {
        tellParent(*line == "slots" ? std::to_string(slotsTaken()) : log.waitFor(widen(*line)) ? "yes" : "no");
    }
    return 0;
}

/// Opens a connection that it asked for, takes the server's accepted marker and says nothing more.
std::unique_ptr<shareConnection> openAndFallSilent() {
    const std::optional<Initiated> initiated =
        rpcInitiateConnect(ServerAddress::of(/*clientServer=*/false), /*quiet=*/false);
    if (!initiated || WaitForSingleObject(initiated->temporaryEvent->getEvent(), kDeadlineMs) != WAIT_OBJECT_0) {
        return nullptr;
    }
    auto link = std::make_unique<shareConnection>(initiated->baseName, /*isServer=*/false, /*global=*/true);
    link->meetPeer(initiated->serverPid);
    if (!link->awaitAccepted()) return nullptr;
    return link;
}

struct SilentPeer {
    const char* name;
    bool tcp;
    const wchar_t* pooledAuthentication;
    const char* logged;  ///< How the server gives up on it.
};

void PrintTo(const SilentPeer& peer, std::ostream* out) {
    *out << peer.name;
}

class SilentPeerTest : public testing::TestWithParam<SilentPeer> {
protected:
    SilentPeerTest() {
        settings.set(L"Authenticate\\MsgTimeoutSeconds", L"1");
        settings.set(L"Node Manager\\optimizeAuthThreads", GetParam().pooledAuthentication);
    }

    SlotSettings settings;
    const uint16_t port = freePort();
    ChildProcess nodeManager = ChildProcess::role("nodeManager", {std::to_wstring(port)});
};

TEST_P(SilentPeerTest, LosesItsSlotWhenTheTimeLimitRunsOut) {
    ASSERT_TRUE(nodeManager.waitForLine("ready"));
    std::vector<std::unique_ptr<shareConnection>> links;
    std::optional<ChildProcess> caller;
    if (GetParam().tcp) {
        caller.emplace(ChildProcess::role("markerOnly", {std::to_wstring(port), L"1", L"4", L"0"}));
        ASSERT_EQ(caller->readLine(), "closed 0");
        auto trickle = ChildProcess::role("trickle", {std::to_wstring(port)});
        EXPECT_EQ(trickle.readLine(), "closed") << "a caller that never stops speaking";
    } else {
        for (uint32_t i = 0; i < kShares.peer; ++i) links.push_back(openAndFallSilent());
        ASSERT_THAT(links, testing::Each(testing::NotNull()));
    }
    EXPECT_EQ(nodeManager.ask(GetParam().logged), "yes");
    EXPECT_TRUE(eventually([&] { return nodeManager.ask("slots") == "0"; }));
}

INSTANTIATE_TEST_SUITE_P(
    EveryListener, SilentPeerTest,
    testing::Values(SilentPeer{"Tcp", true, L"false", "Incoming Call did NOT authenticate"},
                    SilentPeer{"SharedMemoryOnItsOwnThread", false, L"false", "Incoming Call did NOT authenticate"},
                    SilentPeer{"SharedMemoryOnThePool", false, L"true", "Incoming authentication TIMEOUT"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace CORE
