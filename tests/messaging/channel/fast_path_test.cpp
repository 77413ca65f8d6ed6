#include "tests/messaging/channel/channel_fixture.h"

namespace {

using namespace CORE;
using namespace support;

struct Delivery {
    uint32_t value;
    std::vector<uint8_t> data;
    MessageChannel* channel;
    bool first;
};

constinit std::atomic<int> g_releases;

void countRelease(const uint8_t* /*data*/) {
    ++g_releases;
}

class FastPathTest : public ChannelTest {
protected:
    static constexpr uint8_t kStale = 0xEE;

    FastPathTest() { g_releases = 0; }
    ~FastPathTest() override { mesh().RemoveFastPathWorker(queue); }

    static bool receive(void* context, rmxMessage* message, uint32_t value, const uint8_t* data, uint32_t size,
                        uint32_t headRoom, uint32_t /*tailRoom*/, MessageChannel* channel, bool first) {
        static_cast<FastPathTest*>(context)->inbox.put(
            {value, {data + headRoom, data + headRoom + size}, channel, first});
        Relaymesh::FastPathMessageDelete(message);
        return true;
    }

    /// Posts a copy of `payload` with room around it that holds stale bytes.
    bool postFast(MessageChannel* channel, const std::vector<uint8_t>& payload, uint32_t head, uint32_t tail,
                  FastPathRelease release = nullptr, bool unprotected = false) {
        auto& buffer = buffers.emplace_back(head + payload.size() + tail, kStale);
        std::ranges::copy(payload, buffer.begin() + head);
        return mesh().PostMsgFast(queue, 42, buffer.data(), payload.size(), head, tail, channel, release, unprotected);
    }

    Inbox<Delivery> inbox;
    std::deque<std::vector<uint8_t>> buffers;
    const uint32_t queue = mesh().FastPathWorker(receive, this);
};

TEST_F(FastPathTest, DataArrivesWholeAndIsReleasedOnce) {
    const ToyPackage::Shape shapes[] = {{},
                                        {.key = 1},
                                        {.key = 2, .header = 16, .trailer = 16},
                                        {.key = 3, .header = 13, .trailer = 16, .maxChunk = 16384},
                                        {.key = 4, .header = 60, .announcesHeaderAsTrailer = true}};
    int releases = 0;
    for (const ToyPackage::Shape& shape : shapes) {
        ChannelPair pair;
        ASSERT_TRUE(connectWith(pair, shape));
        for (const bool unprotected : {false, true}) {
            const uint32_t limit = MessageHandler::getFastPathMaxDataSize(pair.client.get(), unprotected);
            for (const uint32_t size : {1u, 40'000u, limit, 2 * limit + 1}) {
                SCOPED_TRACE(testing::Message() << int{shape.key} << ' ' << unprotected << ' ' << size);
                const auto payload = noise(size);
                uint32_t head = 0;
                uint32_t tail = 0;
                MessageHandler::FastPathSizeInfo(pair.client.get(), size, &head, &tail, 16, unprotected);
                ASSERT_TRUE(postFast(pair.client.get(), payload, head, tail, countRelease, unprotected));
                if (size < limit) ASSERT_TRUE(postFast(pair.client.get(), payload, 0, 0, nullptr, unprotected));

                for (int copies = size < limit ? 2 : 1; copies != 0; --copies) {
                    const Delivery delivery = inbox.take();
                    EXPECT_TRUE(delivery.data == payload);
                    EXPECT_EQ(delivery.value, 42u);
                    EXPECT_EQ(delivery.channel, pair.server.get());
                }
                ++releases;
                ASSERT_TRUE(eventually([&] { return g_releases == releases; }));
                buffers.clear();
            }
        }
    }
}

TEST_F(FastPathTest, FragmentsTravelEncryptedUnderSspi) {
    ChannelPair pair;
    ASSERT_TRUE(connectWithSspi(pair));
    const auto payload = noise(3'000'000);
    bool sawClearText = false;
    pair.client->onSend = [&](std::string& bytes) {
        sawClearText |= bytes.find(asString(std::span{payload}.last(32))) != std::string::npos;
        return true;
    };
    ASSERT_TRUE(postFast(pair.client.get(), payload, 0, 0));
    EXPECT_TRUE(inbox.take().data == payload);
    EXPECT_FALSE(sawClearText);
}

TEST_F(FastPathTest, TheRoomAndTheLimitFollowThePackage) {
    struct Case {
        ToyPackage::Shape shape;
        uint32_t limit, head, tail;
    };
    for (const Case& c : {Case{{}, 0x1FFF9E, 32, 0}, Case{{.header = 16, .trailer = 16}, 0x1FFF6E, 48, 40},
                          Case{{.header = 13, .trailer = 16, .maxChunk = 16384}, 127 * 16384, 48, 3 * 37}}) {
        ChannelPair pair;
        ASSERT_TRUE(connectWith(pair, c.shape));
        uint32_t head = 0;
        uint32_t tail = 0;
        MessageHandler::FastPathSizeInfo(pair.client.get(), 40'000, &head, &tail, 16, false);
        EXPECT_EQ(head, c.head);
        EXPECT_EQ(tail, c.tail);
        EXPECT_EQ(MessageHandler::getFastPathMaxDataSize(pair.client.get(), false), c.limit);
        EXPECT_EQ(MessageHandler::getFastPathMaxDataSize(pair.client.get(), true), 0x1FFFA6u);
    }
}

TEST_F(FastPathTest, TheFrameIsExactAndShowsNothingOfItsRoom) {
    ScriptedLink link;
    ASSERT_TRUE(link.connect());
    const auto payload = noise(100);
    const auto header = [&](uint32_t space) {
        return wire::bigEndian(queue) + wire::bigEndian(42) + wire::bigEndian(100) + wire::bigEndian(0) +
               wire::bigEndian(space);
    };

    ASSERT_TRUE(postFast(link.channel.get(), {}, 24, 0));
    ASSERT_TRUE(postFast(link.channel.get(), payload, 24, 0, nullptr, true));
    const auto clear = link.peer.readPacket().value();
    EXPECT_EQ(clear.word, 0xFCE00000 + 124);
    EXPECT_EQ(clear.body, header(0) + asString(payload));

    ASSERT_TRUE(postFast(link.channel.get(), payload, 64, 50));
    const auto roomy = link.peer.readPacket().value();
    EXPECT_EQ(roomy.flags(), wire::kFastFrame);
    EXPECT_EQ(roomy.body, header(40) + std::string(40, '\0') + asString(payload) + std::string(50, '\0'));

    // This much room would carry the size into the flags.
    ASSERT_TRUE(postFast(link.channel.get(), payload, 0x180000, 0x180000, nullptr, true));
    EXPECT_EQ(link.peer.readPacket().value().word, clear.word);
}

TEST_F(FastPathTest, AnOldPeerIsRefusedAndTheBufferStaysTheCallers) {
    for (const auto& [minor, size] : {std::pair{3, 1}, std::pair{5, 0x1FFFA7}}) {
        ScriptedLink link;
        ASSERT_TRUE(link.connect(minor));
        EXPECT_FALSE(postFast(link.channel.get(), noise(size), 24, 0, countRelease, true));
    }
    EXPECT_EQ(g_releases, 0);
}

TEST_F(FastPathTest, AFailedWriteAbortsTheChannel) {
    ScriptedLink link;
    ASSERT_TRUE(link.connect());
    link.channel->onSend = [](std::string&) { return false; };
    postFast(link.channel.get(), noise(10), 24, 0);
    EXPECT_EQ(link.channel->closeCalls, 1);
}

TEST_F(FastPathTest, AMalformedFrameClosesTheChannel) {
    const auto withRecord = [&](uint32_t header, uint32_t trailer, size_t bytes) {
        return wire::fastFrame(wire::kFastFrame, queue, 0, "data",
                               wire::bigEndian(header) + wire::bigEndian(trailer) + std::string(bytes, 'r'));
    };
    const std::string clear = wire::fastFrame(wire::kFastFrame | wire::kClear, queue, 0, "data");
    const std::pair<std::string, const wchar_t*> cases[] = {
        {wire::packet(std::string(19, '\0'), wire::kFastFrame), L"RecvFastPath base size error"},
        {std::string{clear}.replace(12, 4, wire::bigEndian(5)), L"RecvFastPath data size error"},
        {std::string{clear}.replace(20, 4, wire::bigEndian(0xFFFFFFFE)), L"RecvFastPath data size error"},
        {wire::fastFrame(wire::kFastFrame, queue, 0, "data", "short"), L"RecvFastPath trailer size error 1"},
        {withRecord(0xFFFFFFFF, 2, 1), L"RecvFastPath trailer size error 2"},
        {withRecord(65, 0, 65), L"RecvFastPath save header/trailer size error sHeader=65, sTrailer=0"},
        {withRecord(25, 0, 25), L"RecvFastPath decrypt header size error"},
        {withRecord(1, 0, 1), L"RecvFastPath decrypt data size error"},
    };
    for (const auto& [bytes, line] : cases) expectClosedBy(bytes, line);
    EXPECT_TRUE(inbox.empty());
}

TEST_F(FastPathTest, InsideTheProcessAReleaseCallbackSavesTheCopy) {
    struct Kept {
        rmxMessage* message;
        const uint8_t* payload;
        bool first;
    };
    Inbox<Kept> kept;
    const uint32_t keeper = mesh().FastPathWorker(
        [](void* context, rmxMessage* message, uint32_t, const uint8_t* data, uint32_t, uint32_t headRoom, uint32_t,
           MessageChannel*, bool first) {
            static_cast<Inbox<Kept>*>(context)->put({message, data + headRoom, first});
            return true;
        },
        &kept);

    uint8_t buffer[] = {0, 0, 7, 8, 0};
    ASSERT_TRUE(mesh().PostMsgFast(keeper, 0, buffer, 2, 2, 1, nullptr));
    buffer[3] = 99;
    const Kept copied = kept.take();
    EXPECT_TRUE(copied.first);
    EXPECT_EQ(copied.payload[1], 8);
    Relaymesh::FastPathMessageDelete(copied.message);

    ASSERT_TRUE(mesh().PostMsgFast(keeper, 0, buffer, 2, 2, 1, nullptr, countRelease));
    const Kept borrowed = kept.take();
    EXPECT_FALSE(borrowed.first);
    EXPECT_EQ(borrowed.payload, buffer + 2);
    EXPECT_EQ(g_releases, 0);
    Relaymesh::FastPathMessageDelete(borrowed.message);
    EXPECT_EQ(g_releases, 1);
    mesh().RemoveFastPathWorker(keeper);
}

}  // namespace
