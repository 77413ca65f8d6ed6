// Channels that hang on another channel, and end with it.
#include "messaging/hooks.h"
#include "tests/messaging/channel/channel_fixture.h"

namespace {

using namespace CORE;
using namespace support;

class DirectChannelTest : public ChannelTest {
protected:
    void SetUp() override {
        parent.channel->typeToUse = channelTypes::sharedMemory;
        ASSERT_TRUE(parent.connect(8, {{L"programName", L"QVND"}}));
        child.channel->security().direct = true;
        child.channel->setDirectParent(*parent.channel);
        ASSERT_TRUE(child.connect());
        parent.channel->direct.targets[1] = child.channel;
        parent.channel->direct.routes[L"Far"] = child.channel;
    }

    static Ref<MessageChannel> lookUp(const wchar_t* queue) {
        return Ref<MessageChannel>::adopt(MessageHandler::GetSharedMemoryChannel(queue));
    }

    const ScopedHook<decltype(SharedMemReaderHook)> ownThreads{SharedMemReaderHook, nullptr};
    ScriptedLink parent;
    ScriptedLink child;
};

TEST_F(DirectChannelTest, IsFoundByItsQueueUntilItEnds) {
    EXPECT_EQ(lookUp(nullptr).get(), parent.channel.get());
    EXPECT_EQ(lookUp(L"[a][b]Far").get(), child.channel.get());
    EXPECT_FALSE(lookUp(L"far"));

    child.channel->Abort();
    EXPECT_FALSE(lookUp(L"Far"));
    EXPECT_TRUE(echoes(parent.peer));
    EXPECT_TRUE(eventually([&] { return child.channel->RefCount() == 1; }));
}

TEST_F(DirectChannelTest, EndsOnceWithItsParentAsDoForwardedChannels) {
    ScriptedLink forwarded;
    ASSERT_TRUE(forwarded.connect());
    parent.channel->forwardedChannels[L"id"] = forwarded.channel;
    const auto record = makeRef<coreref>();
    parent.channel->directLinks[forwarded.channel.get()] = record;
    forwarded.channel->directLinks[parent.channel.get()] = record;

    parent.peer.close();
    for (ScriptedLink* link : {&child, &forwarded, &parent}) {
        EXPECT_TRUE(eventually([&] { return link->channel->RefCount() == 1; }));
        EXPECT_EQ(link->channel->closeCalls, 1);
    }
    EXPECT_EQ(record->RefCount(), 1);
}

/// The channel to the node manager has a package of its own, which the direct channel lacks.
class DirectChannelBesidePackageTest : public DirectChannelTest {
protected:
    void SetUp() override {
        ToyPackage::use({});
        AuthChannel::of(*parent.channel).SetAuthPackages(ToyPackage::kName);
        parent.peer.package = ToyPackage::kName;
        DirectChannelTest::SetUp();
    }
};

// The sender negotiated its package on the channel that the direct channel stands for.
TEST_F(DirectChannelBesidePackageTest, AWorkerIsToldThePackageOfTheSendersChannelToTheNodeManager) {
    Inbox<std::wstring> told;
    addOpenWorker(L"Who", tellingAuthInfo(told));
    child.peer.send({.queue = L"Who", .hint = L"Package"});
    for (const std::wstring& expected : toyAuthInfo()) EXPECT_EQ(told.take(), expected);
}

}  // namespace
