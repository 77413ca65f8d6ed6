// The channel that a process keeps to its node manager, whenever that comes and however often it goes.
#include <gmock/gmock.h>

#include "tests/support/log_capture.h"
#include "tests/support/node_manager.h"
#include "tests/support/registry_fixture.h"

namespace CORE {
namespace {

using namespace support;

constexpr wchar_t kLost[] = L"Connection to Node Manager lost";

constinit std::atomic<int> g_connections{};
constinit std::atomic<int> g_losses{};

void count(channelTypes, bool incoming, bool local, const wchar_t* /*peer*/, bool connected, MessageChannel*) {
    EXPECT_TRUE(local && !incoming);
    ++(connected ? g_connections : g_losses);
}

TEST(WatcherTest, TellsARestartedNodeManagerItsWorkersAndServiceStates) {
    g_connections = g_losses = 0;
    NodeManager nodeManager;
    const LogCapture log;
    {
        const RunningFramework framework{{.flags = kStartSessionSide, .callback = count}};
        const Channel first = awaitSessionChannel();
        ASSERT_TRUE(first);
        addWorker(L"Mine", echo, kWorkerAnnounced | kWorkerPooled);
        const PropertyBag state = bagOf({{L"Name", L"Print"}, {L"State", L"READY"}});
        ASSERT_EQ(ask(L"System", L"SetWindowsServiceState", state).result, respType::Ok);

        nodeManager.restart();
        const Channel second = awaitSessionChannel(first);
        ASSERT_TRUE(echoes(second, kNodeEcho, 100));
        const auto askThere = [&](const wchar_t* hint, const PropertyBag& request) {
            return ask(L"System", hint, request, {.channel = second.get()});
        };
        EXPECT_TRUE(eventually(
            [&] { return askThere(L"IsWorkerInstalled", bagOf({{L"QueueName", L"Mine"}})).result == respType::Ok; }));
        EXPECT_TRUE(eventually([&] {
            return askThere(L"GetWindowsServiceState", bagOf({{L"Name", L"Print"}})).bag.getInt(L"Pid", 0) ==
                   static_cast<int>(GetCurrentProcessId());
        }));
        EXPECT_TRUE(eventually([] { return g_connections == 2; }));
        EXPECT_EQ(g_losses, 1);
    }
    EXPECT_EQ(g_losses, 2);
    EXPECT_EQ(log.count(kLost, kWarn), 1u) << "a shutdown is no loss";
}

TEST_ROLE(server) {
    const RunningFramework framework{{.flags = std::stoul(args.at(0))}};
    hearParent();
    return 0;
}

// Without the signal the second attempt would come after a minute, which is past the deadline.
TEST(WatcherTest, AServerThatComesLateSignalsItsStart) {
    const struct {
        unsigned long server, client;
        bool legacy;
    } cases[] = {{kStartNodeManager, kStartSessionSide, false},
                 {kStartNodeManager, kStartSessionSide, true},
                 {kStartClientServer, kStartConnectToClient, false}};
    for (const auto& [serverFlags, clientFlags, legacy] : cases) {
        RegistryFixture settings;
        settings.setDword(L"Node Manager\\disableRPCSharedMemListener", legacy);
        settings.setDword(L"Node Manager\\enableSharedMemListener", legacy);
        const LogCapture log;
        const RunningFramework framework{{.flags = clientFlags}};
        ASSERT_TRUE(log.waitFor(L"FAILED"));

        const auto server = ChildProcess::role("server", {std::to_wstring(serverFlags)});
        EXPECT_EQ(reach(awaitSessionChannel(), L"System", L"Echo"), respType::Ok) << serverFlags << ", " << legacy;
    }
}

}  // namespace
}  // namespace CORE
