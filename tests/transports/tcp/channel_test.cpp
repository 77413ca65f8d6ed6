// Channels over TCP, between two processes.
#include <thread>

#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/print_strings.h"
#include "tests/support/process_usage.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/tcp_server.h"
#include "wine/sspi/accounts.h"

namespace CORE {
namespace {

using enum channelErrorTypes;
using support::Channel;
using support::echoes;
using support::mesh;
using support::reach;
using support::TcpServer;

class TcpChannelTest : public support::FrameworkTest {
protected:
    static Channel connect(const wchar_t* host, uint16_t port, channelErrorTypes* error,
                           const wchar_t* password = nullptr) {
        return support::closing(mesh().ConnectChannel(channelTypes::socket, password ? L"alice" : nullptr, password,
                                                      host, password ? L"corp" : nullptr, nullptr, nullptr, port,
                                                      error));
    }

    support::RegistryFixture registry;
    channelErrorTypes error = outOfResources;
};

TEST_F(TcpChannelTest, EchoesAreExactOverBothAddressFamilies) {
    for (const auto& [usage, host] : {std::pair{L"IPv4", L"127.0.0.1"}, {L"IPv6", L"::1"}}) {
        registry.set(L"IpProtocolUsage", usage);
        TcpServer server;
        const Channel channel = server.connect(host, &error);
        EXPECT_EQ(error, noError);
        EXPECT_TRUE(server.logs("got incoming connect from " + std::string{wstr{host}._mstr().c_str()}));
        for (const size_t size : {0, 32748, 32752, 32753, 20'000'000}) EXPECT_TRUE(echoes(channel, L"Private", size));
        EXPECT_TRUE(server.stop());
    }
}

TEST_F(TcpChannelTest, PacketsThatArriveTogetherStayApart) {
    TcpServer server;
    const Channel channel = server.connect();
    ASSERT_TRUE(channel);
    std::vector<std::pair<std::vector<uint8_t>, support::Pending>> open;
    for (size_t size = 0; size < 9000; size += 37) {
        const std::vector<uint8_t> bytes(size, static_cast<uint8_t>(size));
        open.emplace_back(bytes,
                          support::Pending{L"Open", L"Echo", {}, {.channel = channel.get(), .attachment = bytes}});
    }
    for (const auto& [bytes, pending] : open) {
        const support::Answer answer = pending.answer();
        ASSERT_TRUE(answer.result == respType::Ok && answer.attachment == bytes) << bytes.size();
    }
}

TEST_F(TcpChannelTest, CredentialsNameTheUserAndWrongOnesAreRefused) {
    standin::addAccount(L"CORP", L"ALICE", L"right", standin::Rights::User);
    TcpServer server;
    const Channel channel = connect(L"127.0.0.1", server.port, &error, L"right");
    ASSERT_TRUE(channel);
    const PropertyBag who = support::ask(L"Who", L"", {}, {.channel = channel.get()}).bag;
    EXPECT_EQ(who.get(L"user", L""), L"CORP\\ALICE");
    EXPECT_EQ(who.get(L"protocol", L""), L"Socket");
    EXPECT_EQ(reach(channel, L"Private"), respType::NotAuthorized);

    EXPECT_FALSE(connect(L"127.0.0.1", server.port, &error, L"wrong"));
    EXPECT_THAT(error, testing::AnyOf(authSspi, authChannelDown));
    EXPECT_TRUE(server.logs("Incoming Call did NOT authenticate"));
}

TEST_F(TcpChannelTest, WithoutAPortOrAHostTheConfiguredPortOfThisComputerIsCalled) {
    support::LogCapture log;
    const uint16_t unused = support::freePort();
    EXPECT_FALSE(connect(L"127.0.0.1", unused, &error));
    EXPECT_EQ(error, hostUnreachable);
    EXPECT_TRUE(log.has(L"Unable to connect to 127.0.0.1:" + std::to_wstring(unused), kWarn));

    registry.set(L"IpProtocolUsage", L"IPv4");
    EXPECT_FALSE(connect(L"::1", 0, &error));
    EXPECT_TRUE(log.has(L"Unable to connect to ::1:32111", kWarn));

    TcpServer server;
    registry.setDword(L"Node Manager\\Remote Management Port", server.port);
    EXPECT_EQ(reach(connect(nullptr, 0, &error), L"Private"), respType::Ok);
}

TEST_F(TcpChannelTest, AMachineInAQueueNameOpensOneRouteChannel) {
    TcpServer server;
    registry.setDword(L"Node Manager\\Remote Management Port", server.port);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(support::ask(L"[127.0.0.1]Private").result, respType::Ok);
    EXPECT_EQ(server.count("got incoming connect"), 1);
}

TEST_F(TcpChannelTest, KillingTheServerFailsOpenRequests) {
    TcpServer server;
    const Channel channel = server.connect();
    const support::Pending request{L"Stall", L"", {}, {.channel = channel.get()}};
    ASSERT_TRUE(server.process.waitForLine("stalled"));
    server.process.kill();
    EXPECT_EQ(request.answer().result, respType::ShuttingDown);
}

TEST_ROLE(stallingClient) {
    const support::RunningFramework framework;
    return reach(support::closing(mesh().ConnectChannel(channelTypes::socket, nullptr, nullptr, L"127.0.0.1", nullptr,
                                                        args.at(0).c_str())),
                 L"Stall");
}

TEST_F(TcpChannelTest, KillingTheClientAbortsItsWork) {
    // Wine may keep the socket of a process killed during a receive open for good; then the server learns of the loss
    // from the missing keep-alives alone, whose limit must come before the deadline.
    registry.set(L"Node Manager\\KeepAliveTimeoutSeconds", L"5");
    TcpServer server;
    auto client = support::ChildProcess::role("stallingClient", {std::to_wstring(server.port)});
    ASSERT_TRUE(server.process.waitForLine("stalled"));
    client.kill();
    EXPECT_TRUE(server.process.waitForLine("aborted"));
}

TEST_ROLE(countingServer) {
    return support::serveTcp(args, [] {
        const auto count = [received = std::make_shared<std::atomic<int>>()](support::Call&) {
            if (++*received == 50) support::tellParent("all there");
            return true;
        };
        support::addWorker(L"Count", count, kWorkerSerial);
    });
}

TEST_F(TcpChannelTest, ClosingDeliversWhatWasPostedAndLeavesNothingBehind) {
    TcpServer server{"countingServer"};
    {
        const Channel channel = server.connect();
        const std::vector<uint8_t> bytes(200'000);
        for (int i = 0; i < 50; ++i) {
            MsgBinary attachment{bytes.data(), bytes.size(), /*copy=*/false};
            mesh().PostMsg(L"Count", L"", {}, channel.get(), &attachment);
        }
    }
    EXPECT_TRUE(server.process.waitForLine("all there"));

    const support::ProcessUsage before = support::processUsage();
    for (int i = 0; i < 25; ++i) ASSERT_EQ(reach(server.connect(), L"Private"), respType::Ok);
    EXPECT_TRUE(support::eventually([&] {
        const support::ProcessUsage now = support::processUsage();
        return now.threads < before.threads + 10 && now.handles < before.handles + 20;
    }));
}

TEST_F(TcpChannelTest, StoppingEndsAConnectToASilentServer) {
    const uint16_t port = support::freePort();
    const UniqueSocket listener = support::listenOn(port);
    std::thread connecting{[&] { EXPECT_FALSE(connect(L"127.0.0.1", port, &error)); }};
    const support::SocketEndPtr silent = support::acceptCall(listener);
    uint8_t marker[2] = {};
    EXPECT_EQ(silent->read(marker, sizeof marker, support::kDeadlineMs), 2u);
    EXPECT_THAT(marker, testing::ElementsAre(0xFF, 0xE0));

    Relaymesh::Stop();
    EXPECT_TRUE(readToEnd(*silent));
    silent->close();
    connecting.join();
    EXPECT_EQ(error, rmxShuttingDown);
}

}  // namespace
}  // namespace CORE
