// How much a channel is willing to send and to reassemble.
#include "messaging/channel/reassembly.h"
#include "tests/messaging/channel/channel_fixture.h"

namespace {

using namespace CORE;
using namespace support;

/// A reassembly with limits of 1000 and 2000 bytes in place of gibibytes.
class SizeLimitTest : public ChannelTest {
protected:
    void SetUp() override { ASSERT_TRUE(link.connect()); }

    bool add(PacketFlags flags, const std::wstring& id, size_t size) {
        MessagePtr complete;
        return reassembly.addChunk(flags, id, Bytes(size), complete);
    }

    ScriptedLink link;
    Reassembly reassembly{*link.channel, 1000, 2000};
};

TEST_F(SizeLimitTest, TheSenderRefusesMoreThanAGibibyteAndTheChannelLives) {
    MsgBinary attachment;
    ASSERT_TRUE(attachment.resize(size_t{1} << 30));
    PropertyBag response;
    EXPECT_EQ(mesh().SendMsg(L"Q", L"H", {}, response, nullptr, nullptr, link.channel.get(), kDeadlineMs, nullptr,
                             &attachment),
              respType::SizeTooBig);
    post(*link.channel, L"Q", L"Next");
    EXPECT_EQ(link.peer.receive().value().hint, L"Next");
}

TEST_F(SizeLimitTest, OneMessageIsLimitedWhetherChunkedOrFragmented) {
    EXPECT_TRUE(add(PacketFlags::FirstChunk, L"a", 600));
    EXPECT_TRUE(add(PacketFlags::NextChunk, L"a", 400));
    EXPECT_FALSE(add(PacketFlags::LastChunk, L"a", 1));

    reassembly.drop(L"a");
    EXPECT_TRUE(reassembly.addFragment(Bytes(1000)));
    EXPECT_FALSE(reassembly.addFragment(Bytes(1)));
}

TEST_F(SizeLimitTest, AllOpenMessagesAreLimitedTogetherUntilTheyEnd) {
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(add(PacketFlags::FirstChunk, L"a", 700));
        ASSERT_TRUE(add(PacketFlags::FirstChunk, L"b", 700));
        ASSERT_TRUE(reassembly.addFragment(Bytes(596)));  // Each id counts two bytes.
        EXPECT_FALSE(add(PacketFlags::NextChunk, L"a", 1));

        reassembly.drop(L"a");
        EXPECT_TRUE(add(PacketFlags::LastChunk, L"b", 1));
        EXPECT_EQ(reassembly.takeFragments().size, 596u);
    }
}

}  // namespace
