// The host's view of channels: callbacks, connecting and closing.
#include "messaging/handler/message_handler_int.h"
#include "tests/messaging/channel/channel_fixture.h"
#include "workers/channel_registry.h"
#include "workers/framework.h"
#include "workers/hooks.h"

namespace {

using namespace CORE;
using namespace support;

class RegistryTest : public ChannelTest {
protected:
    using Event = std::pair<ChannelType, ChannelEvent>;

    RegistryTest() : ChannelTest{{.name = L"qvnd", .callback = channelCallbackAdapter}} {
        current_ = this;
        framework().channelCallback = [](ChannelType type, ChannelEvent event, MessageChannel* channel) {
            if (current_->closeOnConnect && event == ChannelEvent::Connected) channel->Abort();
            current_->events.put({type, event});
        };
    }
    ~RegistryTest() override { framework().channelCallback = nullptr; }

    Inbox<Event> events;
    bool closeOnConnect = false;

private:
    static inline constinit RegistryTest* current_ = nullptr;
};

TEST_F(RegistryTest, EachChannelIsAnnouncedTwiceUnderItsKind) {
    struct Case {
        channelTypes transport;
        const wchar_t* peer;
        bool local;
        ChannelType kind;
    };
    for (const Case& c : {Case{channelTypes::socket, L"qvss", true, ChannelType::LocalPairing},
                          Case{channelTypes::socket, L"qvcl", true, ChannelType::LocalPairing},
                          Case{channelTypes::socket, L"qvcl", false, ChannelType::RemotePairing},
                          Case{channelTypes::socket, L"qvss", false, ChannelType::Socket},
                          Case{channelTypes::socket, L"QVCL", false, ChannelType::Socket},
                          Case{channelTypes::external, L"other", false, ChannelType::Custom}}) {
        SCOPED_TRACE(c.peer);
        ScriptedLink link;
        link.channel->typeToUse = c.transport;
        ASSERT_TRUE(link.accept(9, c.local, {{L"programName", c.peer}}));
        EXPECT_EQ(events.take(), (Event{c.kind, ChannelEvent::Connected}));
        link.peer.close();
        EXPECT_EQ(events.take(), (Event{c.kind, ChannelEvent::Disconnected}));
    }
    EXPECT_TRUE(events.empty());
}

TEST_F(RegistryTest, AChannelClosedInItsConnectedCallbackIsStillAnnouncedAsGone) {
    closeOnConnect = true;
    ScriptedLink link;
    link.accept();
    EXPECT_EQ(events.take().second, ChannelEvent::Connected);
    EXPECT_EQ(events.take().second, ChannelEvent::Disconnected);
    EXPECT_TRUE(eventually([&] { return link.channel->RefCount() == 1; }));
}

TEST_F(RegistryTest, AChannelThatAuthenticatesDuringShutdownIsRefusedUnannounced) {
    Relaymesh::Stop();
    ScriptedLink link;
    EXPECT_FALSE(link.accept());
    EXPECT_EQ(link.channel->error, channelErrorTypes::rmxShuttingDown);
    EXPECT_TRUE(events.empty());
}

// As when the asynchronous negotiation of a pooled reader completes on a channel that its host has closed meanwhile.
TEST_F(RegistryTest, AChannelClosedBeforeItComesToLifeIsRefusedUnannouncedAndLetGo) {
    ScriptedLink link;
    link.channel->Abort();
    channelErrorTypes error = channelErrorTypes::noError;
    EXPECT_FALSE(link.channel->AuthenticationDoneOk(&error));
    EXPECT_EQ(error, channelErrorTypes::authChannelDown);
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(eventually([&] { return link.channel->RefCount() == 1; }));
}

TEST_F(RegistryTest, AChannelWithoutCallbacksWakesItsOwner) {
    ScriptedLink session;
    ScriptedLink remote;
    remote.channel->clientSessionEvent = makeRef<coreevent>(nullptr, nullptr, FALSE);
    for (ScriptedLink* link : {&session, &remote}) {
        link->channel->notify = false;
        ASSERT_TRUE(link->connect());
    }
    g_messaging->sessionChannel = session.channel;
    framework().watcherEvent.Reset();

    remote.channel->Abort();
    EXPECT_TRUE(remote.channel->clientSessionEvent->trylock());
    EXPECT_FALSE(framework().watcherEvent.trylock());
    session.channel->Abort();
    EXPECT_TRUE(framework().watcherEvent.trylock());
    EXPECT_TRUE(events.empty());
    g_messaging->sessionChannel.reset();
}

TEST_F(RegistryTest, ARemoteClientCarriesItsSessionAndIsCutWithoutFlushing) {
    ScriptedLink link;
    link.channel->sessionId = 12;
    ASSERT_TRUE(link.accept(9, false, {{L"programName", L"qvcl"}}));
    EXPECT_EQ(mesh().ChannelClientSessionId(link.channel.get()), 12);

    post(*link.channel, L"Q", L"Ballast", noise(4'000'000));
    mesh().CloseChannel(link.channel.get());
    EXPECT_FALSE(link.peer.receive());
    EXPECT_TRUE(eventually([&] { return link.channel->RefCount() == 1; }));

    ScriptedLink other;
    other.channel->sessionId = 12;
    ASSERT_TRUE(other.accept(9, false, {{L"session", L"5"}}));
    EXPECT_EQ(mesh().ChannelClientSessionId(other.channel.get()), 5);
}

TEST_F(RegistryTest, ConnectChannelHandsItsArgumentsToTheRightTransport) {
    static constinit std::optional<ConnectRequest> asked;
    const auto record = [](const ConnectRequest& request, channelErrorTypes*) {
        asked = request;
        return Ref<MessageChannel>{};
    };
    const ScopedHook socket{g_workerHooks.connectSocket, record};
    const ScopedHook sharedMemory{g_workerHooks.connectSharedMemory, record};

    mesh().ConnectChannel(channelTypes::socket, L"user", L"", L"host", L"domain", L"4433", L"SSPI");
    EXPECT_STREQ(asked->user, L"user");
    EXPECT_EQ(asked->credential, nullptr);
    EXPECT_STREQ(asked->machine, L"host");
    EXPECT_STREQ(asked->domain, L"domain");
    EXPECT_STREQ(asked->packages, L"SSPI");
    EXPECT_EQ(asked->port, 4433);
    mesh().ConnectChannel(ChannelType::Socket, ChannelTarget::NodeManager, nullptr, nullptr, nullptr, nullptr, L"abc");
    EXPECT_EQ(asked->port, 0);
    mesh().ConnectChannel(ChannelType::SharedMemory, ChannelTarget::ClientServer);
    EXPECT_EQ(asked->type, channelTypes::sharedMemoryClient);

    const LogCapture log;
    asked.reset();
    mesh().ConnectChannel(ChannelType::Socket, ChannelTarget::ClientServer);
    mesh().ConnectChannel(channelTypes{3});
    EXPECT_FALSE(asked);
    EXPECT_EQ(log.count(L"ConnectChannel called with bad channel type, type=3", kError), 1u);
}

TEST_F(RegistryTest, TheNodeManagerRunsWhileItsEventExists) {
    EXPECT_FALSE(Relaymesh::IsNodeManagerRunning());
    const UniqueHandle event{CreateEventW(nullptr, TRUE, FALSE, L"Global\\kelvikService_QVND")};
    EXPECT_TRUE(Relaymesh::IsNodeManagerRunning());
}

TEST(ChannelBeforeStart, WorksAtOnceAndSurvivesTheStart) {
    g_messaging->clearShutdown();
    mesh().get_pinth()->reopen();
    framework().ensureAuthPackages();
    ScriptedLink link;
    ASSERT_TRUE(link.connect());
    post(*link.channel, L"Q", L"Before");
    EXPECT_EQ(link.peer.receive().value().hint, L"Before");

    const RunningFramework running;
    post(*link.channel, L"Q", L"After");
    EXPECT_EQ(link.peer.receive().value().hint, L"After");
}

TEST(ChannelNames, UnknownValuesAreCalledSo) {
    EXPECT_STREQ(Relaymesh::channelErrorTypeName(12), L"authCertSsl");
    EXPECT_STREQ(Relaymesh::channelErrorTypeName(13), L"Unknown");
    EXPECT_STREQ(Relaymesh::channelErrorTypeName(-1), L"Unknown");
    EXPECT_TRUE(IsBuiltInChannelProtocol(L"socket"));
    EXPECT_FALSE(IsBuiltInChannelProtocol(L"ExternalProtocol"));
}

}  // namespace
