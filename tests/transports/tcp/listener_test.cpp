// What the listener of another process does with callers that are no well-behaved framework.
#include <relaymesh/tcp_handler.h>

#include "tests/support/loopback.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/tcp_server.h"

namespace CORE {
namespace {

using support::reach;
using support::SocketEndPtr;
using support::TcpServer;
using namespace std::string_view_literals;

constexpr std::string_view kMarker = "\xFF\xE0";

SocketEndPtr callAndSay(const TcpServer& server, std::string_view bytes) {
    SocketEndPtr call = support::callPort(server.port);
    call->write(bytes.data(), bytes.size());
    return call;
}

/// Answers with the caller's address and the line that it sent.
void describeCall(void* handle, void* address, unsigned long length) {
    const UniqueSocket socket{reinterpret_cast<SOCKET>(handle)};
    DWORD timeout = 1;
    int size = sizeof timeout;
    getsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<char*>(&timeout), &size);
    if (length != sizeof(sockaddr_in) || timeout != 0) return;

    std::string answer = inet_ntoa(static_cast<sockaddr_in*>(address)->sin_addr) + std::string{" said "};
    for (char next; recv(socket.get(), &next, 1, 0) == 1 && next != '\n';) answer += next;
    send(socket.get(), answer.data(), static_cast<int>(answer.size()), 0);
}

TEST_ROLE(sharingServer) {
    if (!RegisterNonRmxTcpHandler(describeCall) || RegisterNonRmxTcpHandler([](void*, void*, unsigned long) {}))
        return 1;
    return support::serveTcp(args);
}

class TcpListenerTest : public support::FrameworkTest {
protected:
    support::RegistryFixture registry;
};

TEST_F(TcpListenerTest, ForeignBytesReachTheFirstHandlerUnconsumed) {
    TcpServer server{"sharingServer"};
    for (const std::string_view greeting : {"GET / HTTP/1.0"sv, "\xFF\xE1"sv, "\xFE\xE0 almost"sv}) {
        const SocketEndPtr call = callAndSay(server, greeting.substr(0, 1));
        EXPECT_EQ(reach(server.connect(), L"Private"), respType::Ok);
        call->write(greeting.data() + 1, greeting.size() - 1);
        call->write("\n", 1);
        EXPECT_EQ(readToEnd(*call), "127.0.0.1 said " + std::string{greeting});
    }
}

TEST_F(TcpListenerTest, WithoutAHandlerAForeignCallIsDropped) {
    TcpServer server;
    EXPECT_EQ(readToEnd(*callAndSay(server, "hello")), "");
    EXPECT_TRUE(server.logs("Incoming Call is NOT RMX, dropped"));
}

TEST_F(TcpListenerTest, SilentCallersAreGivenUpButIdleChannelsAreNot) {
    TcpServer server;
    registry.set(L"Authenticate\\MsgTimeoutSeconds", L"2");
    const support::Channel idle = server.connect();
    const SocketEndPtr calls[] = {callAndSay(server, ""), callAndSay(server, "\xFF"), callAndSay(server, kMarker)};
    for (const SocketEndPtr& call : calls) EXPECT_EQ(readToEnd(*call), "");
    EXPECT_EQ(server.count("Incoming Call recv FAILED"), 2);
    EXPECT_TRUE(server.logs("Incoming Call did NOT authenticate"));
    EXPECT_EQ(reach(idle, L"Private"), respType::Ok);
}

TEST_F(TcpListenerTest, TheShareOfOneAddressHoldsAndRecovers) {
    constexpr int kLimit = 16;
    constexpr int kShare = kLimit / 4;
    registry.setDword(L"Node Manager\\MaxAuthenticationThreads", kLimit);
    TcpServer server;
    std::vector<SocketEndPtr> silent(kShare);
    for (SocketEndPtr& call : silent) call = callAndSay(server, "");

    EXPECT_EQ(readToEnd(*callAndSay(server, "")), "");
    EXPECT_FALSE(server.connect());
    EXPECT_EQ(server.count("remote peer 127.0.0.1 holds its 4 AuthThreads, refused"), 1);
    EXPECT_EQ(server.count("Incoming Call recv FAILED"), 0);

    // One slot is enough for any number of channels, which keep none.
    silent.pop_back();
    std::vector<support::Channel> channels(3);
    for (support::Channel& channel : channels) {
        EXPECT_TRUE(support::eventually([&] { return (channel = server.connect()) != nullptr; }));
    }
}

TEST_F(TcpListenerTest, CallersThatStallDoNotHoldUpAShutdown) {
    registry.set(L"Node Manager\\AllowSSLTest", L"yes");
    TcpServer server;
    const std::string_view halfATlsHello = "\x16\x03\x01\x00\x01\x01"sv;
    const SocketEndPtr calls[] = {callAndSay(server, ""), callAndSay(server, "\xFF"), callAndSay(server, kMarker),
                                  callAndSay(server, halfATlsHello)};
    ASSERT_TRUE(server.logs("got incoming connect"));
    ASSERT_TRUE(server.logs("ALLOW SSL TEST"));
    EXPECT_TRUE(server.stop());
}

}  // namespace
}  // namespace CORE
