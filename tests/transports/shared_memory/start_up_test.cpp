// Every way into a node manager in another process, every way for it to read, and the end of either side.
#include <gmock/gmock.h>

#include <thread>

#include "tests/support/log_capture.h"
#include "tests/support/node_manager.h"
#include "tests/support/registry_fixture.h"
#include "transports/shared_memory/shared_mem_channel.h"
#include "wine/sspi/accounts.h"

namespace CORE {
namespace {

using namespace support;

constexpr int kAuthenticationSlots = 16;
constexpr wchar_t kLegacyRequest[] = L"Sending legacy initiate";

struct Way {
    const char* name;
    bool legacy = false;
    bool pooledAuthentication = false;
    bool pooledReaders = true;
};

constexpr Way kWays[] = {
    {.name = "Rpc"},
    {.name = "Legacy", .legacy = true},
    {.name = "RpcAuthenticatedOnThePool", .pooledAuthentication = true},
    {.name = "LegacyAuthenticatedOnThePool", .legacy = true, .pooledAuthentication = true},
    {.name = "RpcWithOwnReaders", .pooledReaders = false},
};

void PrintTo(const Way& way, std::ostream* out) {
    *out << way.name;
}

struct Settings : RegistryFixture {
    explicit Settings(const Way& way) {
        // Read once: this process keeps the defaults, whichever test comes first.
        MessageChannel::UseOptimizedReader(false);
        setDword(L"Node Manager\\disableRPCSharedMemListener", way.legacy);
        setDword(L"Node Manager\\enableSharedMemListener", way.legacy);
        setDword(L"Node Manager\\optimizeAuthThreads", way.pooledAuthentication);
        setDword(L"Node Manager\\optimizeReaderThreads", way.pooledReaders);
        setDword(L"Node Manager\\MaxAuthenticationThreads", kAuthenticationSlots);
        setDword(L"Node Manager\\optimizeDoubleHops", false);
    }
};

/// Announces "Hang", which says so and never answers.
TEST_ROLE(hangingService) {
    RunningFramework framework{{.flags = kStartSessionSide, .ready = false}};
    const auto hang = [](Call& call) {
        tellParent("hanging");
        return call.item.KeepWorkItem();
    };
    addWorker(L"Hang", hang, kWorkerAnnounced | kWorkerPooled);
    Relaymesh::Ready();
    hearParent();
    return 0;
}

class StartUpTest : public testing::TestWithParam<Way> {
protected:
    static int64_t readerCount(const Channel& channel, const wchar_t* name) {
        return ask(L"System", L"SharedMemReaderStat", {}, {.channel = channel.get()}).bag.getInt64(name, 0);
    }

    static Pending hangIn(ChildProcess& service, const Channel& channel) {
        const PropertyBag queue = bagOf({{L"QueueName", L"Hang"}});
        EXPECT_TRUE(eventually([&] {
            return ask(L"System", L"IsWorkerInstalled", queue, {.channel = channel.get()}).result == respType::Ok;
        }));
        const Pending request{L"Hang", L"Test", {}, {.channel = channel.get()}};
        EXPECT_TRUE(service.waitForLine("hanging"));
        return request;
    }

    Settings settings{GetParam()};
    NodeManager nodeManager;
    LogCapture log;
    RunningFramework framework;
};

INSTANTIATE_TEST_SUITE_P(, StartUpTest, testing::ValuesIn(kWays), testing::PrintToStringParamName());

TEST_P(StartUpTest, EchoesAreExactAroundTheSizeOfABlock) {
    const Channel channel = connectToNodeManager();
    ASSERT_TRUE(channel) << log.dump();
    EXPECT_EQ(log.has(kLegacyRequest), GetParam().legacy);
    EXPECT_EQ(readerCount(channel, L"Channels"), GetParam().pooledReaders ? 1 : 0);

    for (const size_t size : {0, 32'748, 32'752, 32'753}) EXPECT_TRUE(echoes(channel, kNodeEcho, size));
    EXPECT_TRUE(echoes(channel, kNodeEcho, GetParam().pooledAuthentication ? 1'000'000 : 20'000'000));
    // The headers count too, so it takes a sweep to end a packet on each byte near the end of a block.
    const bool sweep = !GetParam().legacy && !GetParam().pooledAuthentication;
    for (size_t size = 32'350; sweep && size < 32'760; ++size) ASSERT_TRUE(echoes(channel, kNodeEcho, size));
    EXPECT_TRUE(nodeManager.stop());
}

TEST_P(StartUpTest, NeitherSuccessNorRefusalKeepsAnAuthenticationSlot) {
    ASSERT_TRUE(standin::addAccount(L"CORP", L"alice", L"right", standin::Rights::Administrator));
    const auto logOn = [](const wchar_t* password) {
        return closing(
            mesh().ConnectChannel(channelTypes::sharedMemory, L"alice", password, nullptr, L"CORP", nullptr, L"SSPI"));
    };
    const auto comeAndGo = [&] {
        for (int i = 0; i < kAuthenticationSlots / 2; ++i) {
            EXPECT_FALSE(logOn(L"wrong"));
            EXPECT_EQ(reach(logOn(L"right"), kNodeEcho), respType::Ok);
        }
    };
    {
        const std::jthread clients[] = {std::jthread{comeAndGo}, std::jthread{comeAndGo}, std::jthread{comeAndGo}};
    }

    const Channel channel = connectToNodeManager();
    ASSERT_TRUE(channel);
    if (!GetParam().pooledReaders) return;
    EXPECT_TRUE(eventually([&] { return readerCount(channel, L"ChannelInfoCount") == 1; }));
    const int accepted = 3 * kAuthenticationSlots / 2;
    EXPECT_EQ(readerCount(channel, L"ChannelsTotal"), 1 + accepted * (GetParam().pooledAuthentication ? 2 : 1))
        << "the pool sees a refused client only when it authenticates";
}

TEST_P(StartUpTest, TheDeathOfEitherEndFailsTheOpenRequests) {
    const Channel channel = connectToNodeManager();
    ASSERT_TRUE(channel);
    // No keep-alive falls due before the deadline, so only the process handle can tell.
    auto service = ChildProcess::role("hangingService");
    const Pending first = hangIn(service, channel);
    service.kill();
    EXPECT_THAT(first.answer().result, testing::AnyOf(respType::ShuttingDown, respType::RoutingFailed));

    service = ChildProcess::role("hangingService");
    const Pending second = hangIn(service, channel);
    nodeManager.kill();
    EXPECT_EQ(second.answer().result, respType::ShuttingDown);
    EXPECT_TRUE(log.waitFor(L"peer is dead"));
}

TEST_P(StartUpTest, AForgedHeaderEndsOnlyItsOwnChannel) {
    const Channel bystander = connectToNodeManager();
    for (const uint32_t length : {shareConnection::kCapacity + 1, 0xFFFF'FFFFu}) {
        const Channel forger = connectToNodeManager();
        ASSERT_TRUE(forger);
        const Ref<shareConnection> link = static_cast<SharedMemChannel&>(*forger).sharedConnection();

        link->own().header().capacity = link->peer().header().capacity = length;
        ASSERT_TRUE(echoes(forger, kNodeEcho, 200'000)) << "no writer may believe the capacity";

        ASSERT_TRUE(eventually([&] { return link->peer().hasFlag(kSharePartialReads); }));
        link->peer().header().length = length;
        link->peer().signalData();
        EXPECT_TRUE(eventually([&] { return forger->IsClosing(); }));
        EXPECT_TRUE(echoes(bystander, kNodeEcho, 100'000));
    }
    EXPECT_TRUE(nodeManager.stop());
}

using ListenerChoiceTest = FrameworkTest;

TEST_F(ListenerChoiceTest, TheLegacyListenerIsAFallbackOnlyOnRequest) {
    Settings settings{{.name = "", .legacy = true}};
    const NodeManager nodeManager;
    settings.remove(L"Node Manager\\disableRPCSharedMemListener");

    auto error = channelErrorTypes::noError;
    EXPECT_FALSE(connectToNodeManager(&error));
    EXPECT_EQ(error, channelErrorTypes::hostUnreachable);
    settings.set(L"Node Manager\\failbackSharedMemListener", L"true");
    EXPECT_EQ(reach(connectToNodeManager(), kNodeEcho), respType::Ok);
}

TEST_F(ListenerChoiceTest, RpcCannotBeDisabledWithoutAnAlternative) {
    RegistryFixture settings;
    settings.set(L"Node Manager\\disableRPCSharedMemListener", L"true");
    const NodeManager nodeManager;
    EXPECT_FALSE(connectToNodeManager()) << "there is no legacy listener";
    settings.remove(L"Node Manager\\disableRPCSharedMemListener");
    EXPECT_EQ(reach(connectToNodeManager(), kNodeEcho), respType::Ok);
    EXPECT_FALSE(mesh().ConnectChannel(channelTypes::sharedMemory, nullptr, nullptr, L"localhost"))
        << "shared memory leads to no named machine";
}

TEST_ROLE(clientServer) {
    const RunningFramework framework{{.flags = kStartClientServer}};
    addWorker(L"ClientEcho", echo);
    tellParent("ready");
    hearParent();
    return 0;
}

TEST_F(ListenerChoiceTest, TheClientsServerListensInItsSessionOrGlobally) {
    for (const bool global : {false, true}) {
        for (const bool legacy : {false, true}) {
            Settings settings{{.name = "", .legacy = legacy}};
            settings.setDword(L"Client\\GlobalClientSharedMem", global);
            auto server = ChildProcess::role("clientServer");
            ASSERT_TRUE(server.waitForLine("ready"));
            EXPECT_TRUE(echoes(closing(mesh().ConnectChannel(channelTypes::sharedMemoryClient)), L"ClientEcho", 40'000))
                << "global " << global << ", legacy " << legacy;
            EXPECT_FALSE(connectToNodeManager());
        }
    }
}

}  // namespace
}  // namespace CORE
