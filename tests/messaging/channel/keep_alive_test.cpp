#include "tests/messaging/channel/channel_fixture.h"

namespace {

using namespace CORE;
using namespace support;

class KeepAliveTest : public ChannelTest {
protected:
    KeepAliveTest() : ChannelTest{{.shareThreshold = 4}} {}

    static wire::Message start(const wchar_t* timeoutMs) {
        return {.hint = L"__KeepAliveInternalStart__", .items = {{L"Timeout", timeoutMs}}};
    }
};

TEST_F(KeepAliveTest, ASilentServerIsAskedAndThenCut) {
    const LogCapture log;
    ScriptedLink link;
    ASSERT_TRUE(link.connect());
    link.channel->UseKeepAlive(900);
    const wire::Message told = link.peer.receive().value();
    EXPECT_EQ(told.hint, start(L"").hint);
    EXPECT_EQ(told.get(L"Timeout"), L"900");

    const Pending request{L"Q", L"H", {}, {link.channel.get()}};
    EXPECT_EQ(request.answer().result, respType::ShuttingDown);
    EXPECT_TRUE(link.peer.waitForClose());
    EXPECT_TRUE(log.has(L"Aborting channel on missing keep alive responses", kInfo));
    EXPECT_TRUE(eventually([&] { return link.channel->RefCount() == 1; }));
}

TEST_F(KeepAliveTest, AServerAnswersAndCutsASilentClient) {
    const LogCapture log;
    ScriptedLink link;
    ASSERT_TRUE(link.accept());
    link.peer.write(wire::bigEndian(0));
    EXPECT_EQ(link.peer.readPacket().value().word, 1u);
    EXPECT_FALSE(link.channel->usesKeepAlive());

    link.peer.send(start(L"200"));
    EXPECT_TRUE(link.peer.waitForClose());
    EXPECT_TRUE(log.has(L"Aborting channel on missing keep alive requests", kInfo));
}

TEST_F(KeepAliveTest, AnIdleChannelOutlivesItsTimeoutEvenWhileAnotherIsStalled) {
    Signal unblock;
    ScriptedLink stalled;
    ASSERT_TRUE(stalled.connect());
    stalled.channel->onSend = [&](std::string&) { return unblock.wait(); };
    stalled.channel->UseKeepAlive(300);

    // The stalled channel still hears from its peer, so its own requests pile up beyond the queue's threshold.
    const std::jthread chatter{[&](const std::stop_token& stop) {
        while (!stop.stop_requested() && stalled.peer.write(wire::bigEndian(1))) Sleep(20);
    }};

    std::atomic<int> requests = 0;
    ChannelPair idle;
    ASSERT_TRUE(idle.connect());
    idle.client->onSend = [&](std::string& bytes) {
        requests += bytes == wire::bigEndian(0);
        return true;
    };
    idle.client->UseKeepAlive(2400);
    EXPECT_TRUE(eventually([&] { return requests > 4; }));
    EXPECT_TRUE(idle.server->usesKeepAlive());
    EXPECT_EQ(ask(L"Echo", L"H", {}, {idle.client.get()}).result, respType::Ok);

    stalled.channel->Abort();
    unblock.set();
    EXPECT_TRUE(eventually([&] { return stalled.channel->RefCount() == 1; }));
}

TEST_F(KeepAliveTest, TheSettingsDecideWhatAClientAsksFor) {
    struct Case {
        const wchar_t* seconds;
        bool enabled;
        const wchar_t* timeout;
    };
    for (const Case& c : {Case{nullptr, true, L"60000"}, Case{L"45", true, L"45000"}, Case{L"4294968", true, L"-1"},
                          Case{L"0", true, L""}, Case{L"45", false, L""}}) {
        if (c.seconds) settings.set(L"Node Manager\\KeepAliveTimeoutSeconds", c.seconds);
        mesh().UseOutgoingChannelKeepAlive(c.enabled);
        ScriptedLink link;
        ASSERT_TRUE(link.connect());
        link.channel->UseKeepAlive(0);
        post(*link.channel, L"Q", L"Next");
        EXPECT_EQ(link.peer.receive().value().get(L"Timeout"), c.timeout);
    }
    mesh().UseOutgoingChannelKeepAlive(true);
}

TEST_F(KeepAliveTest, OnlyAClientCanStartIt) {
    ScriptedLink link;
    ASSERT_TRUE(link.connect());
    link.peer.send(start(L"1"));
    EXPECT_TRUE(echoes(link.peer));
    EXPECT_FALSE(link.channel->usesKeepAlive());
}

}  // namespace
