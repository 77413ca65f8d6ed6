// The pooled readers of both ends: those of this process, which believes that it has two processors, and the node
// manager's.
#include <gmock/gmock.h>

#include <random>
#include <thread>

#include "libs/common/runtime/thread_name.h"
#include "messaging/channel/message_channel.h"
#include "tests/support/log_capture.h"
#include "tests/support/node_manager.h"
#include "tests/support/registry_fixture.h"
#include "wine/stand_in.h"

namespace {

constinit std::atomic<bool> g_failNextReaderWait{};

void WINAPI getSystemInfo(SYSTEM_INFO* info) {
    RMX_REAL(L"kernel32.dll", GetSystemInfo)(info);
    info->dwNumberOfProcessors = 2;
}

DWORD WINAPI waitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD timeoutMs) {
    const bool ofReader = timeoutMs == INFINITE && CORE::currentThreadName() == "SharedMemReaderThread";
    if (ofReader && g_failNextReaderWait.exchange(false)) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return WAIT_FAILED;
    }
    return RMX_REAL(L"kernel32.dll", WaitForMultipleObjects)(count, handles, all, timeoutMs);
}

}  // namespace

RMX_REPLACE(GetSystemInfo, getSystemInfo);
RMX_REPLACE(WaitForMultipleObjects, waitForMultipleObjects);

namespace CORE {
namespace {

using namespace support;
using testing::ElementsAre;

/// Of this process, or of the one that the channel leads to.
PropertyBag statistics(const Channel& channel = nullptr) {
    return ask(L"System", L"SharedMemReaderStat", {}, {.channel = channel.get()}).bag;
}

/// How many channels each thread has.
std::vector<int> loads(const Channel& channel = nullptr) {
    const PropertyBag pool = statistics(channel);
    std::vector<int> counts;
    for (int i = 1; i <= pool.getInt(L"Threads"); ++i) counts.push_back(pool.getInt(wstr::printf(L"Thread-%d", i)));
    return counts;
}

class ReaderPoolTest : public testing::Test {
protected:
    void openUpTo(size_t count) {
        while (channels.size() < count) ASSERT_TRUE(channels.emplace_back(connectToNodeManager()));
    }

    void expectAllToAnswer() const {
        for (const Channel& channel : channels) EXPECT_TRUE(echoes(channel, kNodeEcho, 100));
    }

    NodeManager nodeManager;
    LogCapture log;
    std::optional<RunningFramework> framework{std::in_place};
    std::vector<Channel> channels;
};

TEST_F(ReaderPoolTest, GrowsToAHundredChannelsAndShrinksUnderTraffic) {
    openUpTo(9);
    EXPECT_THAT(loads(), ElementsAre(8, 1));
    openUpTo(100);
    EXPECT_THAT(loads(), ElementsAre(31, 31, 31, 7));
    expectAllToAnswer();
    EXPECT_EQ(statistics(channels[0]).getInt(L"Channels"), 100);
    EXPECT_THAT(loads(channels[0]), testing::Each(testing::Le(31)));

    // The last to come are the first to move. They talk, in several blocks a message, while the others go.
    const std::vector<Channel> survivors{channels.end() - 4, channels.end()};
    channels.resize(96);
    std::ranges::shuffle(channels, std::minstd_rand{});
    {
        std::vector<std::jthread> talkers;
        for (const Channel& channel : survivors) {
            talkers.emplace_back([&channel](const std::stop_token& stop) {
                while (!stop.stop_requested()) ASSERT_TRUE(echoes(channel, kNodeEcho, 70'000));
            });
        }
        while (!channels.empty()) {
            channels.pop_back();
            if (channels.size() % 12 == 0) expectAllToAnswer();
        }
        for (const Channel& side : {Channel{}, survivors[0]}) {
            EXPECT_TRUE(eventually([&] { return statistics(side).getInt(L"ChannelInfoCount") == 4; }));
            EXPECT_THAT(loads(side), ElementsAre(4));
        }
    }
    EXPECT_FALSE(log.has(L"COMPACT"));
    EXPECT_TRUE(nodeManager.stop());
}

TEST_F(ReaderPoolTest, ChannelsThatEndAtOnceAreAllLetGo) {
    openUpTo(70);
    nodeManager.kill();
    EXPECT_TRUE(eventually([] { return statistics().getInt(L"ChannelInfoCount") == 0; }));
    EXPECT_THAT(loads(), ElementsAre(0));
    for (const Channel& channel : channels) EXPECT_TRUE(channel->IsClosing());
}

TEST_F(ReaderPoolTest, TheChannelsOfAThreadWhoseWaitFailsGoToAnother) {
    // First the only thread, then one of two.
    for (const size_t count : {3, 12}) {
        openUpTo(count);
        log.clear();
        g_failNextReaderWait = true;
        expectAllToAnswer();
        ASSERT_TRUE(log.waitFor(L"WAIT FAILED", kError));
        openUpTo(count + 2);
        expectAllToAnswer();
        EXPECT_EQ(statistics().getInt(L"Channels"), static_cast<int>(count + 2));
    }
}

TEST_F(ReaderPoolTest, ReadsAgainAfterShutdownAndStart) {
    for (int run = 0; run < 3; ++run) {
        openUpTo(2);
        expectAllToAnswer();
        EXPECT_THAT(loads(), ElementsAre(2));
        channels.clear();
        framework.emplace();
    }
}

TEST_ROLE(client) {
    const RunningFramework framework;
    while (hearParent()) tellParent(echoes(connectToNodeManager(), L"Echo", 100) ? "ok" : "failed");
    return 0;
}

TEST(ListenerRestartTest, BothListenersStopWithTheFrameworkAndServeItsNextRun) {
    auto client = ChildProcess::role("client");
    for (const bool legacy : {false, false, true, true}) {
        RegistryFixture settings;
        settings.setDword(L"Node Manager\\disableRPCSharedMemListener", legacy);
        settings.setDword(L"Node Manager\\enableSharedMemListener", legacy);
        {
            const RunningFramework framework{{.flags = kStartNodeManager}};
            addWorker(L"Echo", echo);
            EXPECT_EQ(client.ask("connect"), "ok") << "legacy " << legacy;
        }
        EXPECT_EQ(client.ask("connect"), "failed") << "legacy " << legacy;
    }
}

}  // namespace
}  // namespace CORE
