// Whatever a peer sends, before or after it has authenticated, costs it its channel at worst.
#include "tests/support/mutation.h"
#include "messaging/hooks.h"
#include "tests/messaging/channel/channel_fixture.h"

namespace {

using namespace CORE;
using namespace support;

constexpr size_t kRounds = 700;

/// Reads a prepared stream on the test's thread and writes to nowhere, so that a round costs no socket.
class ReplayChannel final : public MessageChannel {
public:
    explicit ReplayChannel(std::string stream) : stream_{std::move(stream)}, unread_{stream_} {}

    void ChannelClose(bool /*graceful*/) override { Release(); }
    bool ChannelSend(const void*, uint32_t, uint32_t) override { return true; }
    uint32_t ChannelRecv(void* buffer, uint32_t size, uint32_t /*timeoutMs*/) override {
        const size_t count = unread_.copy(static_cast<char*>(buffer), size);
        unread_.remove_prefix(count);
        return count;
    }

private:
    const std::string stream_;
    std::string_view unread_;
};

class MutationTest : public ChannelTest {
protected:
    MutationTest() : ChannelTest{{.flags = kStartSocketListener, .ready = false}} {}
    void SetUp() override { ASSERT_TRUE(bystander_.accept()); }
    void TearDown() override {
        EXPECT_TRUE(echoes(bystander_.peer));
        EXPECT_FALSE(log_.has(L"EXCEPTION")) << log_.lines(L"EXCEPTION").at(0).text;
        mesh().RemoveFastPathWorker(fastQueue_);
        ChannelTest::TearDown();
    }

    static std::string negotiation(int minor) {
        const wire::Message last = ScriptedPeer::lastToken({});
        return wire::packet(wire::encodeText(ScriptedPeer::clientFirstToken(minor))) +
               wire::packet(minor < 4 ? wire::encodeText(last) : wire::encodeBinary(last));
    }

    /// Every kind of packet.
    std::string traffic(int minor) const {
        const auto encode = minor < 4 ? wire::encodeText : wire::encodeBinary;
        const std::string request = encode({.kind = wire::kRequest,
                                            .queue = L"[][local]Echo,[a\\1]R",
                                            .id = L"1",
                                            .items = {{L"name", L"value"}},
                                            .attachment = "bytes"});
        const std::string record(8, '\0');
        return wire::chunk(wire::kFirstChunk, L"1", request.substr(0, 20)) + wire::bigEndian(0) +
               wire::chunk(wire::kNextChunk, L"1", request.substr(20, 9)) +
               wire::fastFrame(wire::kFastFragment, fastQueue_, 1, "some", record) +
               wire::fastFrame(wire::kFastFrame | wire::kClear, fastQueue_, 1, "more") +
               wire::chunk(wire::kLastChunk, L"1", request.substr(29)) +
               (minor < 4 ? wire::chunk(wire::kLastChunk, L"1", "bytes") : "") +
               wire::packet(encode({.kind = wire::kResponse, .queue = L"Q,[][[key]R", .hint = L"0"})) +
               wire::packet(encode({.kind = wire::kCancel, .id = L"1"}));
    }

    /// Returns how many messages the channel took; nothing when it did not authenticate.
    std::optional<uint32_t> replay(const std::string& opening, ByteView rest = {}) {
        const auto channel = Ref<ReplayChannel>::share(new ReplayChannel{opening});
        const bool live = channel->Authenticate(channelTypes::sharedMemory, true);
        uint32_t left = 0;
        if (live && !rest.empty() && channel->FeedReceiveBuffer(rest.data(), rest.size(), &left)) {
            channel->ChannelRecvDone(left);
        }
        channel->Abort();
        const ULONGLONG deadline = GetTickCount64() + kDeadlineMs;
        while (channel->RefCount() != 1 && GetTickCount64() < deadline) SwitchToThread();
        EXPECT_EQ(channel->RefCount(), 1);
        return live ? std::optional{channel->messagesReceived()} : std::nullopt;
    }

private:
    static bool readAll(void*, rmxMessage* message, uint32_t, const uint8_t* data, uint32_t size, uint32_t headRoom,
                        uint32_t tailRoom, MessageChannel*, bool) {
        EXPECT_FALSE(IsBadReadPtr(data, size_t{headRoom} + size + tailRoom));
        Relaymesh::FastPathMessageDelete(message);
        return true;
    }

    const LogCapture log_;
    const ScopedHook<decltype(SharedMemReaderHook)> fedByTest_{
        SharedMemReaderHook, [](MessageChannel&, std::unique_ptr<MsgBinary>) { return true; }};
    const ScopedHook<decltype(ConnectRouteHook)> noNetwork_{ConnectRouteHook, nullptr};
    const uint32_t fastQueue_ = mesh().FastPathWorker(readAll, nullptr);
    ScriptedLink bystander_;
};

TEST_F(MutationTest, BeforeAuthentication) {
    const std::string sample = negotiation(8);
    ASSERT_TRUE(replay(sample));
    forEachMutation(
        byteView(sample.data(), sample.size()), [&](ByteView damaged) { replay(asString(damaged)); }, kRounds);
}

TEST_F(MutationTest, AfterAuthentication) {
    for (const int minor : {8, 3}) {
        const std::string opening = negotiation(minor);
        const std::string sample = traffic(minor);
        const ByteView bytes = byteView(sample.data(), sample.size());
        ASSERT_EQ(replay(opening, bytes), 4u);
        forEachMutation(bytes, [&](ByteView damaged) { ASSERT_TRUE(replay(opening, damaged)); }, kRounds);
    }
}

}  // namespace
