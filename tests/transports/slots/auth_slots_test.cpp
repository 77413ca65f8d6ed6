// No one peer, and no crowd of remote peers, can keep everyone else from authenticating. This process is the node
// manager, listening on shared memory and TCP; the peers that misbehave and those that must still get in are others.
#include <winsock2.h>
#include <gmock/gmock.h>
#include <ws2tcpip.h>

#include <vector>

#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/node_manager.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/restricted_token.h"
#include "tests/transports/slots/hostile_peers.h"
#include "transports/auth_slots.h"
#include "transports/shared_memory/rpc_start_up.h"

namespace CORE {
namespace {

using namespace support;

// ---- The rule ----

SlotClaimant remote(int host) {
    return SlotClaimant::remote(L"192.0.2." + std::to_wstring(host));
}

SlotClaimant local(uint32_t pid, const wchar_t* user) {
    return SlotClaimant::local(pid, user);
}

TEST(AuthSlotRuleTest, TheSharesFollowTheMaximum) {
    for (const auto& [maximum, remoteShare, peerShare, userShare] :
         {std::array{16u, 12u, 4u, 8u}, std::array{256u, 192u, 64u, 128u}, std::array{100u, 75u, 25u, 50u}}) {
        const SlotShares shares{maximum};
        EXPECT_EQ(shares.remote, remoteShare) << maximum;
        EXPECT_EQ(shares.peer, peerShare) << maximum;
        EXPECT_EQ(shares.user, userShare) << maximum;
    }
}

struct Step {
    SlotClaimant claimant;
    SlotRefusal refusal;  ///< Of a take; None for a give that finds a slot, Maximum for one that finds none.
    bool give = false;
};

TEST(AuthSlotRuleTest, EachBoundRefusesOnlyWhoReachedIt) {
    using enum SlotRefusal;
    const wchar_t* const user = L"S-1-5-21-1";
    std::vector<Step> steps(4, {remote(1), None});
    steps.push_back({remote(1), PeerShare});
    for (int host = 2; host <= 9; ++host) steps.push_back({remote(host), None});
    steps.push_back({remote(10), RemoteShare});
    for (int host = 2; host <= 9; ++host) steps.push_back({remote(host), None, /*give=*/true});
    steps.insert(steps.end(), 4, {local(7, user), None});
    steps.push_back({local(7, user), PeerShare});
    steps.insert(steps.end(), 4, {local(8, user), None});
    steps.insert(steps.end(), {
                                  {local(9, user), UserShare},
                                  {local(9, L"S-1-5-18"), None},
                                  {local(9, L"S-1-5-18"), None},
                                  {local(10, L""), None},
                                  {local(10, L""), None},
                                  {local(11, L""), Maximum},
                                  {remote(13), Maximum},
                                  {local(11, L""), Maximum, /*give=*/true},
                                  {remote(1), None, /*give=*/true},
                                  {remote(13), None},
                              });

    AuthSlotTable table;
    for (const Step& step : steps) {
        if (step.give) {
            EXPECT_EQ(table.give(step.claimant), step.refusal == None) << "giving " << step.claimant.peer;
        } else {
            EXPECT_EQ(table.take(step.claimant, kShares), step.refusal) << step.claimant.peer;
        }
    }
    EXPECT_EQ(table.taken(), kMaximum);
}

// ---- Between processes ----

/// Connects when told, "shm" to the node manager or "tcp <port>", and answers "ok" or "failed <error type>".
TEST_ROLE(client) {
    const RunningFramework framework;
    while (const auto command = hearParent()) {
        channelErrorTypes error = channelErrorTypes::noError;
        Channel channel;
        if (*command == "shm") {
            channel = connectToNodeManager(&error);
        } else {
            const auto port = static_cast<unsigned short>(std::stoul(command->substr(4)));
            channel = closing(mesh().ConnectChannel(channelTypes::socket, nullptr, nullptr, L"127.0.0.1", nullptr,
                                                    nullptr, nullptr, port, &error));
        }
        const bool reached = channel && reach(channel, L"Echo") == respType::Ok;
        tellParent(reached ? "ok" : "failed " + std::to_string(static_cast<int>(error)));
    }
    return 0;
}

/// Asks for `count` connections over RPC and opens none of them. Tells how many the server granted and what a connect
/// of its own then meets, and stays.
TEST_ROLE(initiateFlood) {
    const int count = std::stoi(args.at(0));
    int granted = 0;
    for (int i = 0; i < count; ++i) {
        if (rpcInitiateConnect(ServerAddress::of(/*clientServer=*/false), /*quiet=*/true)) ++granted;
    }
    const RunningFramework framework;
    channelErrorTypes error = channelErrorTypes::noError;
    const Channel channel = connectToNodeManager(&error);
    tellParent("granted " + std::to_string(granted) + ", then error " + std::to_string(static_cast<int>(error)));
    while (hearParent()) {
    }
    return 0;
}

class AuthSlotSharesTest : public testing::Test {
protected:
    void SetUp() override {
        mesh().SetListenPort(port);
        addWorker(L"Echo", echo);
        ASSERT_TRUE(Relaymesh::Ready());
    }

    void TearDown() override {
        // Every slot comes back once the peers are gone.
        if (hostile) hostile->kill();
        client.kill();
        EXPECT_TRUE(eventually([] { return slotsTaken() == 0; })) << slotsTaken() << " slots still taken";
    }

    SlotSettings settings;
    LogCapture log;
    const uint16_t port = freePort();
    RunningFramework framework{{.flags = kStartNodeManager | kStartSocketListener, .ready = false}};
    ChildProcess client = ChildProcess::role("client");
    std::optional<ChildProcess> hostile;
};

struct Crowd {
    int addresses;
    int callsEach;
    uint32_t held;        ///< As many as the rule lets them hold.
    const char* tcpCall;  ///< What another remote peer then sees.
    const wchar_t* warning;
};

TEST_F(AuthSlotSharesTest, PeersThatSendOnlyTheMarkerHoldNoMoreThanTheirShare) {
    const std::string refused = "failed " + std::to_string(static_cast<int>(channelErrorTypes::authChannelDown));
    const Crowd crowds[] = {
        {1, 40, kShares.peer, "ok", L"remote peer 127.0.0.2 holds its 4 AuthThreads, refused"},
        {10, 4, kShares.remote, refused.c_str(), L"Remote peers hold their 12 AuthThreads"},
    };
    for (const Crowd& crowd : crowds) {
        const int calls = crowd.addresses * crowd.callsEach;
        const auto closings = calls - static_cast<int>(crowd.held);
        hostile.emplace(
            ChildProcess::role("markerOnly", {std::to_wstring(port), std::to_wstring(crowd.addresses),
                                              std::to_wstring(crowd.callsEach), std::to_wstring(closings)}));
        EXPECT_EQ(hostile->readLine(2 * kDeadlineMs), "closed " + std::to_string(closings)) << crowd.addresses;
        EXPECT_TRUE(log.has(crowd.warning, kWarn)) << crowd.addresses;

        EXPECT_EQ(client.ask("shm"), "ok") << "a local process, beside " << crowd.addresses << " addresses";
        EXPECT_EQ(client.ask("tcp " + std::to_string(port)), crowd.tcpCall) << "another remote peer";
        hostile->kill();
        ASSERT_TRUE(eventually([] { return slotsTaken() == 0; }));
        log.clear();
    }
}

TEST_F(AuthSlotSharesTest, APlainUsersFloodOfInitiatesLeavesAnAdministratorRoom) {
    constexpr int kInitiates = 200;
    hostile.emplace(ChildProcess::role("initiateFlood", {std::to_wstring(kInitiates)}, nonAdministratorToken().get()));
    EXPECT_EQ(hostile->readLine(2 * kDeadlineMs),
              "granted " + std::to_string(kShares.peer) + ", then error " +
                  std::to_string(static_cast<int>(channelErrorTypes::hostUnreachable)));
    EXPECT_TRUE(log.has(L"holds its 4 AuthThreads, refused", kWarn));
    EXPECT_EQ(log.count(L"Failed to initiate shared memory, failed to accept connection", kError),
              kInitiates + 1 - kShares.peer);

    EXPECT_EQ(client.ask("shm"), "ok");
    EXPECT_EQ(client.ask("tcp " + std::to_string(port)), "ok");
}

}  // namespace
}  // namespace CORE
