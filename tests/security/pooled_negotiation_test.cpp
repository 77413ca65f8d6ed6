// The server's negotiation when no thread waits for it: a reader feeds the channel whatever arrives.
#include "tests/security/security_fixture.h"

namespace CORE {
namespace {

using support::PairChannel;
using support::ScriptedPeer;

class PooledChannel : public PairChannel {
public:
    explicit PooledChannel(support::SocketEndPtr socket) : PairChannel{std::move(socket)} {
        typeToUse = channelTypes::sharedMemory;
        incoming = true;
        pooledReader = true;
    }

    bool completePooledAccept(MsgBinary& setupData) override {
        if (!setupData.empty()) return open(true);
        Abort();
        return false;
    }
    void releaseAuthSlot() override { ++slotsReleased; }

    void serve() {
        uint8_t block[512];
        uint32_t left = 0;
        while (const uint32_t size = ChannelRecv(block, sizeof block, 0)) {
            if (!FeedReceiveBuffer(block, size, &left) || !ChannelRecvDone(left)) return;
        }
        ChannelRecvDone(0);
    }

    std::atomic<int> slotsReleased{};
};

class PooledNegotiationTest : public SecurityTest {
protected:
    PooledNegotiationTest() {
        acceptNone();
        support::addWorker(L"Open", support::echo, kWorkerWhiteListed);
    }

    /// The client's end of a connection whose server has had its set-up data.
    support::SocketEndPtr accept(std::string_view setupData = "setup") {
        auto [serverEnd, clientEnd] = support::makeSocketPair();
        server = Ref<PooledChannel>::share(new PooledChannel{std::move(serverEnd)});
        MsgBinary block{setupData.data(), setupData.size(), false};
        if (server->FeedSetupData(block)) reader_ = std::jthread{[this] { server->serve(); }};
        return std::move(clientEnd);
    }

    /// However it went, the slot has come back once and nothing holds the channel any longer.
    void TearDown() override {
        EXPECT_TRUE(support::eventually([&] { return server->slotsReleased != 0; }));
        server->Abort();
        reader_ = {};
        EXPECT_TRUE(support::eventually([&] { return server->RefCount() == 1; }));
        EXPECT_EQ(server->slotsReleased, 1);
        SecurityTest::TearDown();
    }

    Ref<PooledChannel> server;
    support::LogCapture log;

private:
    std::jthread reader_;
};

TEST_F(PooledNegotiationTest, SspiCompletes) {
    const auto client = PairChannel::make(accept());
    client->typeToUse = channelTypes::sharedMemory;
    EXPECT_TRUE(client->open(false, kDomain, L"ALICE", kPassword));
    EXPECT_EQ(support::ask(L"Open", L"Hello", {}, {.channel = client.get()}).result, respType::Ok);
    EXPECT_EQ(server->peer().user, L"CORP\\ALICE");
    EXPECT_TRUE(server->peer().secureParams);
    EXPECT_EQ(server->slotsReleased, 1) << "while the channel lives";
    client->Abort();
}

TEST_F(PooledNegotiationTest, APackageWithoutTokensCompletes) {
    ScriptedPeer peer{accept()};
    ASSERT_TRUE(peer.connect(9, /*local=*/true));
    EXPECT_EQ(peer.ask(L"Open", L"Hello").value().result(), respType::Ok);
}

TEST_F(PooledNegotiationTest, AWrongPasswordAbortsTheChannel) {
    const auto client = PairChannel::make(accept());
    client->typeToUse = channelTypes::sharedMemory;
    EXPECT_FALSE(client->open(false, kDomain, L"ALICE", L"wrong"));
    EXPECT_TRUE(log.waitFor(L"Unable to accept connection, authentication failed, reason=authSspi", kWarn));
}

TEST_F(PooledNegotiationTest, ASilentClientTimesOut) {
    registry.set(L"Authenticate\\MsgTimeoutSeconds", L"1");
    ScriptedPeer peer{accept()};
    peer.send(ScriptedPeer::clientFirstToken(9));
    EXPECT_TRUE(peer.waitForClose());
    EXPECT_TRUE(log.has(L"Incoming authentication TIMEOUT", kWarn));
    EXPECT_FALSE(server->security().incomingAuthMessage(*server, std::make_unique<Message>()));
    EXPECT_FALSE(log.has(L"_rmxIncomingAuthMsg"));
}

TEST_F(PooledNegotiationTest, AClientDiesHalfWay) {
    ScriptedPeer peer{accept()};
    peer.send(ScriptedPeer::clientFirstToken(9));
    EXPECT_TRUE(peer.receive());
    EXPECT_EQ(server->slotsReleased, 0);
    peer.close();
}

TEST_F(PooledNegotiationTest, TheSetUpIsRefused) {
    accept("");
    EXPECT_EQ(server->security().incomingAuthState, IncomingAuthState::Finished);
}

}  // namespace
}  // namespace CORE
