// The operations on channels: listing, forwarding, broadcasting, tickets and the hand-over of a remote session.
#include "tests/admin/peer.h"
#include "tests/support/files.h"
#include "tests/support/tcp_server.h"

namespace CORE {
namespace {

using namespace support;

class ChannelsTest : public AdminTest {
protected:
    explicit ChannelsTest(const StartOptions& own = {}) : AdminTest{nodeManagerOptions(), own} {
        registry.setDword(L"Node Manager\\Remote Management Port", nodeOptions.port);
    }

    Channel connectWithTicket(const wstr& ticket, const wstr& thumbprint) const {
        return closing(
            mesh().ConnectChannelByTicket(channelTypes::socket, ticket, L"127.0.0.1", nullptr, nullptr, thumbprint));
    }

    void isolateDesktop() {
        constexpr wchar_t kNames[] = L"other\0qvnd_desktop\0";
        registry.setRaw(L"qvndPluginsToIsolate", REG_MULTI_SZ, {reinterpret_cast<const char*>(kNames), sizeof kNames});
    }
};

TEST_F(ChannelsTest, ListsEachChannelWithItsPeer) {
    EXPECT_EQ(Peer{{.flags = 0}}.asks(L"System", L"Channels").bag, bagOf({{L"NumberOfChannels", L"0"}}));

    const Channel distant = connectFromAfar();
    const PropertyBag listing = system(L"Channels").bag;
    ASSERT_THAT(namesIn(listing), testing::ElementsAre(L"Channel", L"Channel", L"NumberOfChannels"));
    const PropertyBag local = listing.getBag(size_t{0}), remote = listing.getBag(1);
    EXPECT_EQ(local.get(L"Type"), L"SharedMemory");
    EXPECT_EQ(local.get(L"RemoteProgramName"), L"test");
    EXPECT_EQ(local.getInt64(L"PeerPid"), GetCurrentProcessId());
    EXPECT_EQ(local.get(L"AuthPackageName"), L"SSPI");
    EXPECT_EQ(local.get(L"SessionId"), L"4294967295");
    EXPECT_TRUE(local.getBool(L"fIncoming") && local.getBool(L"fLocal") && !local.contains(L"RemoteMachine"));
    EXPECT_EQ(remote.get(L"Type"), L"Socket");
    EXPECT_TRUE(!remote.getBool(L"fLocal") && remote.contains(L"RemoteMachine"));
    EXPECT_EQ(remote.getInt(L"MsgCountIn"), 1);
}

TEST_F(ChannelsTest, ForwardsOverAChannelThatItOpensForTheCaller) {
    Peer third{{.program = L"third", .flags = kStartClientServer}};
    third.add("Far", kWorkerPooled);
    const Items open = {{L"channelCmd", L"OPEN"}, {L"channelType", L"1"}};
    const wstr id = system(L"ChannelForward", open).bag.get(L"channelId");
    const auto send = [&](const wchar_t* queue, const wchar_t* wait, const Channel& over = nullptr) {
        PropertyBag request = bagOf({{L"channelId", id}, {L"queue", queue}, {L"hint", L"Hi"}, {L"wait", wait}});
        request.addBag(L"MessageBody", bagOf({{L"text", wait}}), true);
        return system(L"ChannelForward", request, over);
    };
    EXPECT_EQ(send(L"Far", L"1").bag, bagOf({{L"text", L"1"}}));
    EXPECT_THAT(send(L"Far", L"0"), IsOk());
    EXPECT_TRUE(third.notes("Far got Hi0"));
    EXPECT_THAT(send(L"Nobody", L"1"), IsRefused());
    EXPECT_THAT(send(L"", L"1"), FailsWith(L"Missing Queue or/and Hint property"));
    EXPECT_THAT(send(L"Far", L"1", connect()), FailsWith(L"ChannelId does not exist")) << "it is one caller's";

    const auto close = [&](const wstr& named) {
        return system(L"ChannelForward", {{L"channelCmd", L"close"}, {L"channelId", named}});
    };
    const auto thirdIsAlone = [&] { return third.asks(L"System", L"Channels").bag.size() == 1; };
    EXPECT_THAT(close(wstr{id}.toUpper()), FailsWith(L"ChannelId does not exist"));
    EXPECT_THAT(close(id), IsOk());
    EXPECT_THAT(close(id), FailsWith(L"ChannelId does not exist"));
    EXPECT_TRUE(eventually(thirdIsAlone));

    EXPECT_THAT(system(L"ChannelForward", open, connect()), IsOk());
    EXPECT_TRUE(eventually(thirdIsAlone)) << "it goes with the caller's own channel";

    EXPECT_THAT(
        system(L"ChannelForward", {{L"channelCmd", L"open"}, {L"channelType", L"1"}, {L"externalProtocol", L"x"}}),
        FailsWith(L"could not open channel"));
    EXPECT_THAT(node.asks(L"System", L"ChannelForward", open), FailsWith(L"Channel forward only for remote users"));
}

TEST_F(ChannelsTest, ABroadcastReachesEachWorkerOfEachProcessOnce) {
    Peer first, second;
    node.add("Node", kWorkerPooled);
    first.add("Pooled");
    first.add("Serial", kWorkerAnnounced | kWorkerSerial);
    second.add("Announced");
    second.add("Private", kWorkerPooled);
    ASSERT_TRUE(comes(L"Pooled") && comes(L"Serial") && comes(L"Announced"));

    PropertyBag data = bagOf({{L"text", L"!"}});
    mesh().BroadcastMsg(L"Power", L"Low", data, channel.get());
    const Items fromFirst = {{L"__BroadcastEventClass__", L"Power"}, {L"__BroadcastEventName__", L"Off"}};
    EXPECT_THAT(first.asks(L"[]System", L"Broadcast", fromFirst), IsOk());
    EXPECT_THAT(system(L"Broadcast", {{L"__BroadcastEventClass__", L"Power"}}), IsRefused());
    mesh().BroadcastMsg(L"Power", L"Low", data, channel.get());

    const auto heard = [](Peer& peer, const std::string& worker, const std::string& event) {
        const std::string journal = peer.journal(), entry = worker + " heard Power/" + event + ';';
        int times = 0;
        for (size_t at = journal.find(entry); at != std::string::npos; at = journal.find(entry, at + 1)) ++times;
        return times;
    };
    const std::pair<Peer*, const char*> workers[] = {
        {&node, "Node"}, {&first, "Pooled"}, {&first, "Serial"}, {&second, "Announced"}, {&second, "Private"}};
    for (const auto& [peer, worker] : workers) {
        const int offs = peer == &first ? 0 : 1;
        EXPECT_TRUE(eventually([&] {
            return heard(*peer, worker, "Low!") == 2 && heard(*peer, worker, "Off") == offs;
        })) << worker
            << " in " << peer->journal();
    }
    const auto counted = [](Peer& peer) { return peer.asks(L"System", L"Diag").bag.getBag(L"BroadcastStat"); };
    EXPECT_EQ(counted(node), bagOf({{L"Power::Low", L"2"}, {L"Power::Off", L"1"}}));
    EXPECT_EQ(counted(second), counted(node));
    EXPECT_EQ(counted(first), bagOf({{L"Power::Low", L"2"}}));
}

TEST_F(ChannelsTest, BroadcastStatisticsDoNotGrowWithoutBound) {
    for (int i = 0; i < 4100; ++i)
        ask(L"System", L"Broadcast", bagOf({{L"__BroadcastEventClass__", L"c"}, {L"__BroadcastEventName__", wstr{i}}}));
    EXPECT_EQ(ask(L"System", L"Diag").bag.getBag(L"BroadcastStat").size(), 4096u);
}

TEST_F(ChannelsTest, AnIssuedTicketOpensOneChannel) {
    const PropertyBag issued = system(L"GetAccessTicket", {{L"USERESPONSE", L"true"}}).bag;
    EXPECT_NE(issued.get(L"RESPONSE"), issued.get(L"TICKET"));
    const PropertyBag certificate = system(L"GetAuthSSLCertificateProperties").bag;
    EXPECT_EQ(issued.get(L"RELAYMESHSSLTHUMBPRINT"), certificate.get(L"Thumbprint"));
    EXPECT_THAT(namesIn(issued.getBag(L"RELAYMESHALGORITHMSUPPORTED")), testing::ElementsAre(L"SHA-1", L"SHA-256"));

    const wstr thumbprint = issued.get(L"RELAYMESHSSLALGORITHM") + L'|' + issued.get(L"RELAYMESHSSLTHUMBPRINT");
    const Channel admitted = connectWithTicket(issued.get(L"TICKET"), thumbprint);
    EXPECT_EQ(reach(admitted, L"System", L"CreateRemoteSessionChannel"), respType::Ok);
    EXPECT_EQ(reach(admitted, L"System", L"GetAccessTicket"), respType::NotAuthorized);
    EXPECT_FALSE(connectWithTicket(issued.get(L"TICKET"), thumbprint));

    registry.setDword(L"Security\\AcceptTicketSSLAuth", 2);
    EXPECT_EQ(system(L"GetAccessTicket", {{L"TICKET", L"mine"}}).bag, bagOf({{L"TICKET", L"mine"}}));
}

TEST_F(ChannelsTest, TheDesktopPlugInGetsOnlyTheTrueAddressOfASessionsChannel) {
    const Items forged = {{L"remoteSessionChannelRef", L"1"}, {L"REMOTESESSIONCHANNELREF", L"2"}, {L"SessionId", L"7"}};
    const PropertyBag seen = system(L"CreateRemoteSessionChannel", forged).bag;
    EXPECT_THAT(namesIn(seen), testing::ElementsAre(L"SessionId", L"remoteSessionChannelRef"));
    EXPECT_GT(seen.getInt64(L"remoteSessionChannelRef"), 0xFFFF);

    EXPECT_THAT(system(L"CreateRemoteSessionChannel", {{L"pending", L"true"}, {L"SessionId", L"8"}}), IsOk());
    EXPECT_THAT(system(L"CreateRemoteSessionChannel", {{L"refuse", L""}, {L"SessionId", L"9"}}), IsRefused());
    EXPECT_EQ(system(L"Channels").bag.getBag(L"Channel").getInt(L"SessionId"), 7);
    EXPECT_THAT(node.asks(L"System", L"CreateRemoteSessionChannel"), IsRefused());

    isolateDesktop();
    EXPECT_EQ(system(L"CreateRemoteSessionChannel", forged).bag, bagOf({{L"SessionId", L"7"}}));
}

/// This process goes by the name of the isolated desktop plug-in's host.
class IsolatedDesktopTest : public ChannelsTest {
protected:
    IsolatedDesktopTest() : ChannelsTest{{.name = L"qvnd_isolate_desktop"}} {}
};

TEST_F(IsolatedDesktopTest, OnlyTheLocalHostOfAnIsolatedDesktopRegistersTickets) {
    const wstr thumbprint = TcpServer::thumbprint().c_str();
    const Items add = {{L"ticket", L"key"}, {L"add", L"true"}};
    EXPECT_THAT(system(L"AuthTicket", add), IsRefused());
    EXPECT_TRUE(node.logs("AuthTicket called when not isolating qvnd_desktop"));

    isolateDesktop();
    EXPECT_THAT(system(L"AuthTicket", add, connectFromAfar()), IsRefused());
    EXPECT_THAT(Peer{}.asks(L"[]System", L"AuthTicket", add), IsRefused());
    EXPECT_THAT(system(L"AuthTicket", {{L"add", L"true"}}), IsRefused());
    EXPECT_FALSE(connectWithTicket(L"key", thumbprint));

    EXPECT_THAT(system(L"AuthTicket", add), IsOk());
    EXPECT_TRUE(connectWithTicket(L"key", thumbprint));
    EXPECT_THAT(system(L"AuthTicket", add), IsOk());
    EXPECT_THAT(system(L"AuthTicket", {{L"ticket", L"key"}}), IsOk());
    EXPECT_FALSE(connectWithTicket(L"key", thumbprint));
}

}  // namespace
}  // namespace CORE
