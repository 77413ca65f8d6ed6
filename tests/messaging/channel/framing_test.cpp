// Packets, chunks and the two message forms, as a peer sees them on the wire.
#include <thread>

#include "messaging/hooks.h"
#include "tests/messaging/channel/channel_fixture.h"

namespace {

using namespace CORE;
using namespace support;
using FramingTest = ChannelTest;

constexpr size_t kChunk = 0x1FF000;
constexpr size_t kRound = 0x9FB000;

/// The binary form of a post to "Q" with the hint "H", less its attachment.
constexpr size_t kPostOverhead = 28 + 4;

struct Piece {
    uint32_t flags;
    size_t size;
    bool operator==(const Piece&) const = default;
};

Piece nextPiece(ScriptedPeer& peer) {
    const auto packet = peer.readPacket().value();
    const size_t idBytes = packet.flags() == wire::kWhole ? 0 : 2 * (packet.chunkId().size() + 1);
    return {packet.flags(), packet.body.size() - idBytes};
}

TEST_F(FramingTest, EveryMinorGetsItsRequestAnsweredInItsOwnForm) {
    for (const int minor : {9, 8, 4, 3, 2, 1}) {
        SCOPED_TRACE(minor);
        ScriptedLink link;
        ASSERT_TRUE(link.accept(minor));
        link.peer.send({.kind = wire::kRequest,
                        .queue = L"Echo,Back",
                        .hint = L"Hi",
                        .id = L"7",
                        .items = {{L"a", L"\u00e9"}},
                        .attachment = "ten bytes!"});
        const wire::Message answer = link.peer.receive().value();
        EXPECT_EQ(answer.kind, wire::kResponse);
        EXPECT_EQ(answer.queue, L"Echo,Back");
        EXPECT_EQ(answer.correlationId, L"7");
        EXPECT_EQ(answer.result(), 0);
        EXPECT_EQ(answer.get(L"a"), L"\u00e9");
        EXPECT_EQ(answer.attachment, "ten bytes!");
    }
}

TEST_F(FramingTest, APayloadIsCutAtTheChunkSize) {
    const Piece first{wire::kFirstChunk, kChunk};
    const Piece next{wire::kNextChunk, kChunk};
    const std::pair<size_t, std::vector<Piece>> cases[] = {
        {96, {{wire::kWhole, 96}}},
        {kChunk, {{wire::kWhole, kChunk}}},
        {kChunk + 1, {first, {wire::kLastChunk, 1}}},
        {kChunk + kRound, {first, next, next, next, next, {wire::kLastChunk, kChunk}}},
        {kChunk + kRound + 1, {first, next, next, next, next, next, {wire::kLastChunk, 1}}},
    };
    ScriptedLink link;
    ASSERT_TRUE(link.connect());
    for (const auto& [size, pieces] : cases) {
        post(*link.channel, L"Q", L"H", noise(size - kPostOverhead));
        for (const Piece& piece : pieces) ASSERT_EQ(nextPiece(link.peer), piece) << size;
    }
}

TEST_F(FramingTest, TheTextFormNamesAChunkedAttachmentInItsText) {
    ScriptedLink link;
    ASSERT_TRUE(link.connect(2));
    post(*link.channel, L"Q", L"H", noise(0x300000));

    bool attachmentFollows = false;
    const wire::Message text = wire::decodeText(link.peer.readPacket().value().body, attachmentFollows);
    EXPECT_TRUE(attachmentFollows);
    const auto first = link.peer.readPacket().value();
    EXPECT_EQ(first.word, 0xFFDFF04E);
    EXPECT_EQ(first.chunkId(), text.id);
    EXPECT_EQ(nextPiece(link.peer), (Piece{wire::kLastChunk, 0x101000}));
}

TEST_F(FramingTest, TheTextFormTravelsWithEitherPartChunked) {
    settings.set(L"Node Manager\\rmxTestNegotiateData",
                 L"<r><MajorVersion>2</MajorVersion><MinorVersion>3</MinorVersion><PackageList>TOY</PackageList></r>");
    ChannelPair pair;
    ASSERT_TRUE(connectWith(pair, {.key = 0x5A, .header = 13, .trailer = 16, .maxChunk = 4096}));
    ASSERT_EQ(pair.client->peer().protocolMinor, 3u);

    for (const size_t textSize : {10, 9000}) {
        for (const size_t attachmentSize : {0, 10, 9000}) {
            SCOPED_TRACE(testing::Message() << textSize << ' ' << attachmentSize);
            const wstr text(textSize, L'x');
            const auto sent = noise(attachmentSize);
            const Answer answer = ask(L"Echo", L"H", bagOf({{L"text", text}}), {pair.client.get(), sent});
            ASSERT_EQ(answer.result, respType::Ok);
            EXPECT_EQ(answer.bag.get(L"text").view(), text.view());
            EXPECT_TRUE(answer.attachment == sent);
        }
    }
}

TEST_F(FramingTest, EveryShapeOfPackageCarriesChunksOnBothKindsOfTransport) {
    const ToyPackage::Shape shapes[] = {
        {.key = 1, .header = 13, .trailer = 16, .maxChunk = 16384},   // in place
        {.key = 2, .header = 5, .trailer = 77, .maxChunk = 16384},    // the last trailer outgrows the tail room
        {.key = 3, .header = 600, .trailer = 200, .maxChunk = 5000},  // nothing fits in place
        {.key = 4, .header = 16, .maxChunk = 0x400000},               // more than the channel allows
    };
    for (const channelTypes type : {channelTypes::socket, channelTypes::sharedMemory}) {
        const ScopedHook ownThreads{SharedMemReaderHook, nullptr};
        for (const ToyPackage::Shape& shape : shapes) {
            SCOPED_TRACE(int{shape.key});
            ChannelPair pair;
            pair.client->typeToUse = pair.server->typeToUse = type;
            ASSERT_TRUE(connectWith(pair, shape));
            const auto sent = noise(shape.maxChunk + 40'001);
            const Answer answer = ask(L"Echo", L"H", {}, {pair.client.get(), sent});
            EXPECT_EQ(answer.result, respType::Ok);
            EXPECT_TRUE(answer.attachment == sent);
        }
    }
}

TEST_F(FramingTest, APooledReaderMayCutTheStreamAnywhere) {
    const ScopedHook pooled{SharedMemReaderHook, [](MessageChannel&, std::unique_ptr<MsgBinary>) { return true; }};
    ScriptedLink link;
    link.channel->typeToUse = channelTypes::sharedMemory;
    ASSERT_TRUE(link.accept(8));
    ASSERT_TRUE(link.channel->pooledReader);

    const std::string request = wire::encodeBinary({.kind = wire::kRequest, .queue = L"Echo,R", .id = L"1"});
    const std::string stream = wire::chunk(wire::kFirstChunk, L"c", request.substr(0, 9)) + wire::bigEndian(1) +
                               wire::packet(request) + wire::chunk(wire::kLastChunk, L"c", request.substr(9));
    for (const size_t blockSize : {size_t{1}, size_t{3}, size_t{4}, size_t{7}, stream.size()}) {
        for (size_t at = 0; at < stream.size(); at += blockSize) {
            const std::string block = stream.substr(at, blockSize);
            uint32_t left = 0;
            ASSERT_TRUE(
                link.channel->FeedReceiveBuffer(reinterpret_cast<const uint8_t*>(block.data()), block.size(), &left));
            ASSERT_TRUE(link.channel->ChannelRecvDone(left));
        }
        for (int answers = 0; answers < 2; ++answers) EXPECT_EQ(link.peer.receive().value().correlationId, L"1");
    }

    const LogCapture log;
    EXPECT_FALSE(link.channel->ChannelRecvDone(5));
    EXPECT_TRUE(log.has(L"Buffer overrun on read packet size", kFatal));
    EXPECT_TRUE(link.peer.waitForClose());
}

TEST_F(FramingTest, AProtocolErrorClosesTheChannelAndSaysWhy) {
    const std::string opened = wire::chunk(wire::kFirstChunk, L"id", "data");
    const std::string awaitsAttachment = wire::packet(wire::encodeBinary({.id = L"id"}).replace(1, 1, "\1"));
    std::string tooManyIds;
    for (int id = 0; id <= 4096; ++id) tooManyIds += wire::chunk(wire::kFirstChunk, std::to_wstring(id), "x");

    const std::pair<std::string, const wchar_t*> cases[] = {
        {wire::bigEndian(2), L"Session aborted by the remote end"},
        {wire::bigEndian(3), L"Invalid message size received, closing down"},
        {wire::bigEndian(16), L"Invalid message size received, closing down"},
        {wire::bigEndian(0xFFE00003), L"Invalid message size received, closing down"},
        {wire::packet("x", wire::kFirstChunk | wire::kLastChunk), L"Invalid message size received, closing down"},
        {wire::chunk(wire::kFirstChunk, L"", "data"), L"Invalid chunk message id format received, closing down"},
        {wire::packet("no terminator", wire::kFirstChunk), L"Invalid chunk message id format received, closing down"},
        {opened + opened, L"Invalid first message chunk when already chunking, closing down"},
        {awaitsAttachment + opened + opened, L"Invalid first binary chunk message when already chunking, closing down"},
        {opened + wire::chunk(wire::kNextChunk, L"ID", "x"), L"Invalid continuation chunk message id received"},
        {opened + wire::packet(wire::encodeBinary({.kind = wire::kCancel, .id = L"id"})) +
             wire::chunk(wire::kLastChunk, L"id", "x"),
         L"Invalid last chunk message id received, closing down"},
        {tooManyIds, L"Too many chunked messages are open"},
    };
    for (const auto& [bytes, line] : cases) expectClosedBy(bytes, line);
}

TEST_F(FramingTest, ChunksAndFastPathFramesAreRefusedBeforeAuthentication) {
    static constinit std::atomic<int> delivered;
    const uint32_t queue = mesh().FastPathWorker(
        [](void*, rmxMessage* message, auto...) {
            ++delivered;
            Relaymesh::FastPathMessageDelete(message);
            return true;
        },
        nullptr);
    for (const std::string& bytes : {wire::chunk(wire::kFirstChunk, L"id", "x"),
                                     wire::fastFrame(wire::kFastFrame | wire::kClear, queue, 0, "x")}) {
        ScriptedLink link;
        EXPECT_FALSE(link.negotiate(true, [&] { link.peer.write(bytes); }));
        EXPECT_EQ(link.channel->error, channelErrorTypes::authChannelDown);
    }
    EXPECT_EQ(delivered, 0);
    mesh().RemoveFastPathWorker(queue);
}

TEST_F(FramingTest, AnUndecodableMessageIsDroppedAndTheChannelLives) {
    ScriptedLink link;
    ASSERT_TRUE(link.accept());
    link.peer.write(wire::packet("nonsense") + wire::chunk(wire::kFirstChunk, L"id", "non") +
                    wire::chunk(wire::kLastChunk, L"id", "sense"));
    EXPECT_TRUE(echoes(link.peer));
}

TEST_F(FramingTest, AMessageThatCannotTravelFailsAlone) {
    const wstr tooLong(70'000, L'n');
    addOpenWorker(L"Wordy", [&](Call& call) {
        PropertyBag fragment = bagOf({{tooLong, L"value"}});
        if (call.hint == L"Fragment") return call.item.SendResponseFragment(fragment);
        call.response = fragment;
        return true;
    });
    ChannelPair pair;
    ASSERT_TRUE(pair.connect());
    MessageChannel* const channel = pair.client.get();

    EXPECT_EQ(ask(L"Echo", tooLong, {}, {channel}).result, respType::SizeTooBig);
    EXPECT_EQ(ask(L"Wordy", L"Final", {}, {channel}).result, respType::SizeTooBig);
    EXPECT_EQ(ask(L"Wordy", L"Fragment", {}, {channel}).result, respType::SizeTooBig);

    const wstr longId(3000, L'i');
    const auto large = noise(kChunk);
    MsgBinary attachment{large.data(), large.size(), false};
    PropertyBag response;
    EXPECT_EQ(mesh().SendMsg(L"Echo", L"H", {}, response, nullptr, nullptr, channel, kDeadlineMs, nullptr, &attachment,
                             false, nullptr, &longId),
              respType::SizeTooBig);
    EXPECT_EQ(ask(L"Echo", L"H", {}, {channel}).result, respType::Ok);
}

TEST_F(FramingTest, APacketOfTheLargestSizeTravelsEachWay) {
    constexpr size_t kLargestBody = 0x1FFFFF - 4;
    {
        ScriptedLink link;
        ASSERT_TRUE(link.connect(1));
        post(*link.channel, L"Q", L"H", noise(kLargestBody));
        ASSERT_TRUE(link.peer.readPacket());
        const auto attachment = link.peer.readPacket();
        ASSERT_TRUE(attachment);
        EXPECT_EQ(attachment->word, 0xFFFFFFFF);
        EXPECT_EQ(attachment->body.size(), kLargestBody);
    }

    ScriptedLink link;
    ASSERT_TRUE(link.accept());
    wire::Message request{.kind = wire::kRequest, .queue = L"Echo,Back", .hint = L"H", .id = L"7"};
    request.attachment.assign(kLargestBody - link.peer.encode(request).size(), 'x');
    const std::string body = link.peer.encode(request);
    ASSERT_EQ(body.size(), kLargestBody);
    // Written aside: a receiver that refuses the packet stops reading before the whole of it is in.
    std::jthread writer{[&] { link.peer.write(wire::packet(body)); }};
    const auto answer = link.peer.receive();
    link.peer.close();
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->attachment == request.attachment);
}

TEST_F(FramingTest, APeerThatKnowsNoChunksLosesItsChannelToALargeMessage) {
    const LogCapture log;
    ScriptedLink link;
    ASSERT_TRUE(link.connect(1));
    EXPECT_EQ(ask(L"Q", L"H", {}, {link.channel.get(), noise(0x200000)}).result, respType::SizeTooBig);
    EXPECT_TRUE(link.peer.waitForClose());
    EXPECT_TRUE(log.has(L"Send size error, size = 2097156", kError));
}

}  // namespace
