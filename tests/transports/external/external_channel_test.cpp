// A host's own protocol, here bare loopback sockets, as the transport between two processes.
#include <relaymesh/external_channel.h>

#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/print_strings.h"
#include "tests/support/tcp_server.h"

namespace CORE {
namespace {

using support::Channel;
using support::echoes;
using support::mesh;
using support::reach;

constexpr wchar_t kProtocol[] = L"Wire";

/// Its host name is a port of this machine.
class WireChannel : public ExternalChannel {
public:
    static inline std::atomic<int> alive;
    static inline std::atomic<int> closes;

    explicit WireChannel(support::SocketEndPtr end = nullptr) : ExternalChannel{kProtocol}, end_{std::move(end)} {
        ++alive;
    }
    ~WireChannel() override { --alive; }

    bool ChannelOpen(const wchar_t* user, const wchar_t* credential, const wchar_t* host, const wchar_t* domain,
                     const wchar_t* packages) override {
        if (!host) return false;
        end_ = support::callPort(static_cast<uint16_t>(std::stoul(host)));
        SetAuthPackages(packages);
        if (!AuthenticateOutgoing(L"peer", domain, user, credential)) return false;
        AuthenticateLocal();
        UseKeepAlive(0);
        return true;
    }

    void ChannelClose(bool /*graceful*/) override {
        ++closes;
        if (end_) end_->close();
    }

    int ChannelRecv(char* buffer, uint32_t length, uint32_t timeoutMs) override {
        return static_cast<int>(end_->read(buffer, length, timeoutMs));
    }

    bool ChannelSend(const char* data, uint32_t length, uint32_t /*timeoutMs*/) override {
        return end_->write(data, length);
    }

private:
    support::SocketEndPtr end_;
};

/// Opens by ticket as well, and knows its server's thumbprint.
class TicketChannel final : public WireChannel {
public:
    static inline std::wstring thumbprint;

    bool ChannelOpenTicket(const wchar_t* host, const wchar_t* ticket) override {
        SetAuthTicket(ticket);
        return ChannelOpen(nullptr, thumbprint.c_str(), host, nullptr, nullptr);
    }
};

class UnbuildableChannel final : public WireChannel {
public:
    UnbuildableChannel() { throw std::runtime_error{"no wire"}; }
};

template <class T>
ExternalChannel* make() {
    return new T;
}

/// Takes one connection on a port that it tells the parent.
TEST_ROLE(wireServer) {
    const uint16_t port = support::freePort();
    const UniqueSocket listener = support::listenOn(port);
    std::jthread accepting;
    const int result = support::serveTcp(args, [&] {
        support::addWorker(L"Wire", [&](support::Call& call) {
            call.response.addInt(L"port", port);
            accepting = std::jthread{[&listener] {
                auto* const channel = new WireChannel{support::acceptCall(listener)};
                channel->AddRef();
                if (!channel->AuthenticateIncoming()) channel->Abort();
                channel->Release();
            }};
            return true;
        });
    });
    accepting.join();
    return WireChannel::alive == 0 ? result : 2;
}

class ExternalChannelTest : public support::FrameworkTest {
protected:
    ExternalChannelTest() { WireChannel::closes = 0; }
    ~ExternalChannelTest() override {
        for (const wstr& name : ExternalChannel::GetExternalChannelProtocols())
            ExternalChannel::RemoveChannelProtocol(name);
        EXPECT_EQ(WireChannel::alive, 0);
    }

    /// Has the server wait for one call, and gives the name under which it is reached.
    static wstr hostOf(const support::TcpServer& server) {
        return support::ask(L"Wire", L"", {}, {.channel = server.connect().get()}).bag.get(L"port");
    }

    static Channel open(const wchar_t* protocol, const wchar_t* host, const wchar_t* packages = nullptr) {
        return support::closing(
            mesh().ConnectChannel(channelTypes::external, nullptr, nullptr, host, nullptr, protocol, packages));
    }

    static Channel openByTicket(const wchar_t* host) {
        return support::closing(
            mesh().ConnectChannelByTicket(channelTypes::external, L"entry", host, kProtocol, nullptr, nullptr));
    }
};

TEST_F(ExternalChannelTest, TheRegistryTakesEachFreeNameOnce) {
    EXPECT_TRUE(ExternalChannel::GetExternalChannelProtocols().empty());
    for (const wchar_t* name :
         std::vector<const wchar_t*>{L"socket", L"SHAREDMEMORY", L"SharedMemoryClient", L"", nullptr}) {
        EXPECT_FALSE(ExternalChannel::AddChannelProtocol(name, make<WireChannel>));
    }
    EXPECT_FALSE(ExternalChannel::AddChannelProtocol(kProtocol, nullptr));
    for (const wchar_t* name : {L"Wire", L"wire", L"Socket2"}) {
        EXPECT_TRUE(ExternalChannel::AddChannelProtocol(name, make<WireChannel>));
        EXPECT_FALSE(ExternalChannel::AddChannelProtocol(name, make<WireChannel>));
    }
    ExternalChannel::RemoveChannelProtocol(L"wire");
    EXPECT_FALSE(ExternalChannel::IsChannelProtocolInstalled(L"wire"));
    EXPECT_TRUE(ExternalChannel::IsChannelProtocolInstalled(L"Wire"));
    EXPECT_EQ(ExternalChannel::GetExternalChannelProtocols().join(L','), L"Socket2,Wire");
    EXPECT_TRUE(ExternalChannel::AddChannelProtocol(L"wire", make<WireChannel>));
}

TEST_F(ExternalChannelTest, ARegisteredProtocolCarriesRequests) {
    ExternalChannel::AddChannelProtocol(kProtocol, make<WireChannel>);
    support::TcpServer server{"wireServer"};
    Channel channel = open(kProtocol, hostOf(server));
    ASSERT_TRUE(echoes(channel, L"Private", 3'000'000));
    EXPECT_EQ(mesh().getProtocolName(channel.get()), kProtocol);
    const PropertyBag who = support::ask(L"Who", L"", {}, {.channel = channel.get()}).bag;
    EXPECT_EQ(who.get(L"protocol", L""), kProtocol);
    EXPECT_EQ(who.get(L"AuthPackageName", L""), L"SSPI");

    channel.reset();
    EXPECT_EQ(WireChannel::closes, 1);
    EXPECT_TRUE(support::eventually([] { return WireChannel::alive == 0; }));
    EXPECT_TRUE(server.stop());
}

TEST_F(ExternalChannelTest, ATicketOpensAProtocolThatKnowsHow) {
    support::LogCapture log;
    ExternalChannel::AddChannelProtocol(kProtocol, make<WireChannel>);
    EXPECT_FALSE(openByTicket(L"1"));
    EXPECT_TRUE(log.has(L"ExternalChannel::ChannelOpenTicket not implemented", kDebug));

    ExternalChannel::RemoveChannelProtocol(kProtocol);
    ExternalChannel::AddChannelProtocol(kProtocol, make<TicketChannel>);
    support::TcpServer server{"wireServer"};
    TicketChannel::thumbprint = support::TcpServer::thumbprint();
    server.addTicket("entry");
    const Channel channel = openByTicket(hostOf(server));
    EXPECT_EQ(reach(channel, L"DesktopEcho"), respType::Ok);
    EXPECT_EQ(reach(channel, L"Private"), respType::NotAuthorized);
}

TEST_F(ExternalChannelTest, AFailedOpenClosesAndDeletesItsObjectOnce) {
    support::LogCapture log;
    ExternalChannel::AddChannelProtocol(kProtocol, make<WireChannel>);
    EXPECT_FALSE(open(L"Unknown", nullptr));
    EXPECT_TRUE(log.has(L"non-existing external protocol = Unknown", kError));

    EXPECT_FALSE(open(kProtocol, nullptr));
    EXPECT_EQ(WireChannel::closes, 1);

    // The server hangs up, so this channel has ended before its open returns.
    support::TcpServer server{"wireServer"};
    EXPECT_FALSE(open(kProtocol, hostOf(server), L"NONE"));
    EXPECT_EQ(WireChannel::closes, 2);
    EXPECT_TRUE(server.stop());

    ExternalChannel::AddChannelProtocol(L"Unbuildable", make<UnbuildableChannel>);
    log.clear();
    EXPECT_THROW(open(L"Unbuildable", nullptr), std::runtime_error);
    EXPECT_EQ(log.count(L"DELETED"), 1u);
    EXPECT_FALSE(log.has(L"", kFatal));
}

}  // namespace
}  // namespace CORE
