// The transport's dealings with Windows Sockets, some of whose functions are made to fail or are counted here.
#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/scoped_hook.h"
#include "tests/support/tcp_server.h"
#include "transports/tcp/socket_channel.h"
#include "transports/tcp/socket_server.h"
#include "wine/stand_in.h"
#include "workers/hooks.h"

namespace {

std::vector<int> g_acceptErrors;  ///< Filled before a listener starts; used up from the back.
std::atomic<int> g_sendShortages;
std::atomic<int> g_sends;
std::atomic<int> g_receives;
std::atomic<int> g_cleanups;

SOCKET WSAAPI failingAccept(SOCKET listener, sockaddr* address, int* length) {
    if (g_acceptErrors.empty()) return RMX_REAL(L"ws2_32.dll", accept)(listener, address, length);
    const int error = g_acceptErrors.back();
    g_acceptErrors.pop_back();
    WSASetLastError(error);
    return INVALID_SOCKET;
}

int WSAAPI failingSend(SOCKET socket, const char* data, int size, int flags) {
    ++g_sends;
    if (g_sendShortages == 0) return RMX_REAL(L"ws2_32.dll", send)(socket, data, std::min(size, 100'000), flags);
    --g_sendShortages;
    WSASetLastError(WSAENOBUFS);
    return SOCKET_ERROR;
}

int WSAAPI countingRecv(SOCKET socket, char* buffer, int size, int flags) {
    const int count = RMX_REAL(L"ws2_32.dll", recv)(socket, buffer, size, flags);
    ++g_receives;
    return count;
}

int WSAAPI countingCleanup() {
    ++g_cleanups;
    return RMX_REAL(L"ws2_32.dll", WSACleanup)();
}

}  // namespace

RMX_REPLACE(accept, failingAccept);
RMX_REPLACE(send, failingSend);
RMX_REPLACE(recv, countingRecv);
RMX_REPLACE(WSACleanup, countingCleanup);

namespace CORE {
namespace {

using support::Channel;
using support::echoes;
using support::eventually;
using support::reach;

class WinsockTest : public testing::Test {
protected:
    WinsockTest() {
        g_sendShortages = 0;
        registry.setDword(L"Node Manager\\Management Port", port);
    }

    Channel connectToSelf() const {
        return support::closing(
            SocketChannel::Connect({.type = channelTypes::socket, .machine = L"127.0.0.1", .port = port}, nullptr)
                .detach());
    }

    const uint16_t port = support::freePort();
    support::RegistryFixture registry;
    support::LogCapture log;
};

TEST_F(WinsockTest, AListenerNeedsAFreePortAndRunsOnce) {
    const support::RunningFramework framework{{.flags = kStartSocketListener}};
    EXPECT_EQ(SocketServer::GetSocketPort(), port);
    EXPECT_FALSE(SocketServer::Start(kStartSocketListener, support::freePort()));
    EXPECT_TRUE(log.has(L"SocketServer: already running!", kError));
    EXPECT_FALSE(SocketServer::Start(/*kind=*/8, port));
    EXPECT_TRUE(log.has(L"unable to listen on (default):" + std::to_wstring(port), kError));

    const Channel accepted = connectToSelf();
    SocketServer::Stop(kStartSocketListener);
    EXPECT_EQ(SocketServer::GetSocketPort(), 0);
    EXPECT_TRUE(log.waitFor(L"The Socket Listener is shutting down."));
    EXPECT_FALSE(connectToSelf());
    EXPECT_EQ(reach(accepted, L"Nobody"), respType::NoQueueHandler);

    registry.remove(L"Node Manager\\Management Port");
    EXPECT_FALSE(SocketServer::Start(/*kind=*/8, 0));
    EXPECT_TRUE(log.has(L"No listen port specified for Node Manager socket", kInfo));
    EXPECT_TRUE(eventually([this] { return SocketServer::Start(kStartSocketListener, port); }));
    EXPECT_TRUE(connectToSelf());
}

TEST_F(WinsockTest, TheListenerOutlivesResetsAndShortagesOnly) {
    g_acceptErrors = {WSAECONNRESET, WSAECONNABORTED, WSAEMFILE, WSAENOBUFS};
    {
        const support::RunningFramework framework{{.flags = kStartSocketListener}};
        EXPECT_TRUE(connectToSelf());
    }
    EXPECT_FALSE(log.has(L"unable to accept"));

    g_acceptErrors = {WSAENETDOWN};
    const support::RunningFramework framework{{.flags = kStartSocketListener}};
    EXPECT_TRUE(log.waitFor(L"The Socket Listener is unable to accept on", kError));
    EXPECT_TRUE(eventually([] { return SocketServer::GetSocketPort() == 0; }));
}

/// A "System" queue in whose process the multicast-DNS plug-in is loaded.
class SystemWithMdns final : public WorkItem {
    bool MessageHandler(wstr& hint, PropertyBag& request, PropertyBag&) override {
        return hint == L"IsPluginLoaded" && request.get(L"FileName", L"") == L"qv_mdns";
    }
};

TEST_F(WinsockTest, TheMulticastPlugInHearsOfThePort) {
    const support::ScopedHook system{g_workerHooks.systemWorkerFactory,
                                     []() -> WorkItem* { return new SystemWithMdns; }};
    std::atomic<int> announcedPort;
    support::Signal stopped;
    const support::RunningFramework framework{{.flags = kStartSocketListener, .ready = false}};
    support::addWorker(L"MDNS", [&](support::Call& call) {
        if (call.hint == L"socketListenerStarted") announcedPort = call.request.getInt(L"listenPort");
        if (call.hint == L"socketListenerStopped") stopped.set();
        return true;
    });
    Relaymesh::Ready();
    EXPECT_TRUE(eventually([&] { return announcedPort == port; }));
    SocketServer::Stop(kStartSocketListener);
    EXPECT_TRUE(stopped.wait());
}

TEST_F(WinsockTest, WindowsSocketsStopWithTheirLastUser) {
    const int before = g_cleanups;
    const support::RunningFramework framework{{.flags = kStartSocketListener}};
    EXPECT_TRUE(connectToSelf());
    EXPECT_TRUE(eventually([this] { return log.count(L"DELETED") == 2; }));
    EXPECT_EQ(g_cleanups, before);
    SocketServer::Stop(kStartSocketListener);
    EXPECT_TRUE(eventually([before] { return g_cleanups == before + 1; }));
}

TEST_F(WinsockTest, ASmallRequestCostsOneSendAndOneReceive) {
    const support::RunningFramework framework;
    support::TcpServer server;
    const Channel channel = server.connect();
    ASSERT_EQ(reach(channel, L"Private"), respType::Ok);
    g_sends = g_receives = 0;
    for (int i = 0; i < 10; ++i) ASSERT_EQ(reach(channel, L"Private"), respType::Ok);
    EXPECT_EQ(g_sends, 10);
    EXPECT_EQ(g_receives, 10);
}

TEST_F(WinsockTest, ASendWaitsOutAShortageOfBuffersUntilTheChannelCloses) {
    const support::RunningFramework framework;
    support::TcpServer server;
    const Channel channel = server.connect();
    g_sendShortages = 3;
    EXPECT_TRUE(echoes(channel, L"Private", 350'000));

    g_sendShortages = INT_MAX;
    const support::Pending stuck{L"Private", L"", {}, {.channel = channel.get()}};
    ASSERT_TRUE(eventually([] { return g_sendShortages < INT_MAX; }));
    channel->Abort();
    EXPECT_EQ(stuck.answer().result, respType::ShuttingDown);
    EXPECT_TRUE(log.waitFor(L"_socketSendHandler, error="));
}

TEST_F(WinsockTest, AnInterruptEndsBlockedCallsThoughThePeerDoesNothing) {
    const UniqueSocket listener = support::listenOn(port);
    const support::SocketEndPtr idlePeer = support::callPort(port);
    const auto socket = makeRef<Socket>(UniqueSocket{accept(listener.get(), nullptr, nullptr)});

    uint8_t byte[1];
    const Bytes tooMuch(64 << 20);
    const std::jthread reader{[&] { EXPECT_EQ(socket->receive(byte, 0), SOCKET_ERROR); }};
    const std::jthread writer{[&] { EXPECT_FALSE(socket->send(tooMuch)); }};
    int sends = -1;
    EXPECT_TRUE(eventually([&] {
        Sleep(100);
        return std::exchange(sends, g_sends) == g_sends;
    }));
    socket->interrupt();
}

}  // namespace
}  // namespace CORE
