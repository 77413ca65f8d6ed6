// Messages of many rounds, and what a timeout, a cancel or a close does in the middle of one.
#include "tests/messaging/channel/channel_fixture.h"

namespace {

using namespace CORE;
using namespace support;
using LargeMessageTest = ChannelTest;

constexpr size_t kLarge = 30'000'000;

/// Holds a channel's first large write until it is opened.
struct Gate {
    explicit Gate(PairChannel& channel) {
        channel.onSend = [this](std::string& bytes) {
            if (bytes.size() < 1'000'000) return true;
            reached.set();
            return opened.wait();
        };
    }

    Signal reached;
    Signal opened;
};

TEST_F(LargeMessageTest, ArrivesIntactAndLetsASmallRequestPass) {
    const auto large = noise(kLarge);
    Inbox<std::wstring> served;
    addOpenWorker(L"Order", [&](Call& call) {
        served.put(call.hint.c_str());
        return echo(call);
    });
    ChannelPair pair;
    ASSERT_TRUE(pair.connect());
    Gate gate{*pair.client};

    const Pending first{L"Order", L"Large", {}, {pair.client.get(), large}};
    ASSERT_TRUE(gate.reached.wait());
    const Pending second{L"Order", L"Small", {}, {pair.client.get()}};
    gate.opened.set();

    EXPECT_EQ(second.answer().result, respType::Ok);
    EXPECT_TRUE(first.answer().attachment == large);
    EXPECT_EQ(served.take(), L"Small");
    EXPECT_EQ(served.take(), L"Large");
}

TEST_F(LargeMessageTest, ArrivesIntactOneByteAtATime) {
    const auto large = noise(kLarge);
    ChannelPair pair;
    pair.server->maxRead = 1;
    ASSERT_TRUE(pair.connect());
    EXPECT_TRUE(ask(L"Echo", L"H", {}, {pair.client.get(), large, 4 * kDeadlineMs}).attachment == large);
}

TEST_F(LargeMessageTest, ArrivesIntactInTheSmallChunksOfAPackage) {
    const auto large = noise(kLarge);
    ChannelPair pair;
    ASSERT_TRUE(connectWith(pair, {.key = 0x33, .header = 13, .trailer = 16, .maxChunk = 16384}));
    EXPECT_TRUE(ask(L"Echo", L"H", {}, {pair.client.get(), large}).attachment == large);
}

TEST_F(LargeMessageTest, NoChunkFollowsTheCancelOfATimeout) {
    ScriptedLink link;
    ASSERT_TRUE(link.connect());
    Gate gate{*link.channel};
    EXPECT_EQ(ask(L"Q", L"H", {}, {link.channel.get(), noise(kLarge), 1}).result, respType::Timeout);
    gate.opened.set();

    auto packet = link.peer.readPacket().value();
    const std::wstring id = packet.chunkId();
    while (packet.flags() != wire::kWhole) packet = link.peer.readPacket().value();
    const wire::Message cancel = wire::decodeBinary(packet.body);
    EXPECT_EQ(cancel.kind, wire::kCancel);
    EXPECT_EQ(cancel.id, id);

    post(*link.channel, L"Q", L"After");
    EXPECT_EQ(link.peer.readPacket().value().flags(), wire::kWhole);
}

TEST_F(LargeMessageTest, ACancelLeavesTheChannelAliveAndTheIdFree) {
    const auto large = noise(kLarge);
    ChannelPair pair;
    ASSERT_TRUE(pair.connect());
    Gate gate{*pair.client};

    const Pending request{L"Echo", L"H", {}, {pair.client.get(), large}};
    ASSERT_TRUE(gate.reached.wait());
    request.cancel();
    EXPECT_EQ(request.answer().result, respType::Cancelled);
    gate.opened.set();

    MsgBinary attachment{large.data(), large.size(), false};
    MsgBinary echoed;
    PropertyBag response;
    EXPECT_EQ(mesh().SendMsg(L"Echo", L"H", {}, response, nullptr, nullptr, pair.client.get(), kDeadlineMs, nullptr,
                             &attachment, false, &echoed, &request.id()),
              respType::Ok);
    EXPECT_TRUE(std::ranges::equal(echoed.bytes(), large));
}

TEST_F(LargeMessageTest, AGracefulCloseSendsAllThatWasQueued) {
    const auto large = noise(kLarge);
    ScriptedLink link;
    ASSERT_TRUE(link.connect());
    post(*link.channel, L"Q", L"Large", large);
    for (int i = 0; i < 50; ++i) post(*link.channel, L"Q", wstr{i});

    // The peer reads nothing until the close has begun, so all of it is still queued then.
    const std::jthread closer{[&] { mesh().CloseChannel(Ref<PairChannel>{link.channel}.detach()); }};
    ASSERT_TRUE(eventually([&] { return link.channel->IsClosing(); }));
    EXPECT_EQ(ask(L"Q", L"Late", {}, {link.channel.get()}).result, respType::ShuttingDown);

    for (int i = 0; i < 50; ++i) EXPECT_EQ(link.peer.receive().value().hint, std::to_wstring(i));
    EXPECT_TRUE(link.peer.receive().value().attachment == asString(large));
    EXPECT_TRUE(eventually([&] { return link.channel->closeCalls == 1; }, 10'000));
    EXPECT_FALSE(link.peer.receive());
}

TEST_F(LargeMessageTest, AnAbortEndsEveryOpenWaitAndFreesTheChannel) {
    ScriptedLink link;
    ASSERT_TRUE(link.connect());
    const Pending sent{L"Q", L"H", {}, {link.channel.get()}};
    ASSERT_TRUE(link.peer.receive());
    const Pending halfSent{L"Q", L"H", {}, {link.channel.get(), noise(kLarge)}};
    const Pending queued{L"Q", L"H", {}, {link.channel.get()}};
    respType blocked = respType::Ok;
    std::jthread sender{[&] { blocked = ask(L"Q", L"H", {}, {link.channel.get()}).result; }};
    ASSERT_TRUE(link.peer.readPacket());

    link.channel->Abort();
    link.channel->AbortInternal(true);
    sender.join();
    EXPECT_EQ(blocked, respType::ShuttingDown);
    for (const Pending* request : {&sent, &halfSent, &queued})
        EXPECT_EQ(request->answer().result, respType::ShuttingDown);
    EXPECT_EQ(link.channel->closeCalls, 1);
    EXPECT_TRUE(eventually([&] { return link.channel->RefCount() == 1; }));
}

}  // namespace
