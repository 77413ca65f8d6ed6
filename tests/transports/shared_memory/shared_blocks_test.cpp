// The node manager in another process answers while this process's reader is held, so that its answers wait for the
// channel one behind another.
#include <gmock/gmock.h>

#include "libs/common/scope_exit.h"
#include "tests/support/node_manager.h"
#include "tests/support/reader_stop.h"

namespace {

/// Holds the reader of one channel at the first block that it is woken for, and counts the blocks after.
support::ReaderStop g_watch;

DWORD WINAPI waitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD timeoutMs) {
    const DWORD result = RMX_REAL(L"kernel32.dll", WaitForMultipleObjects)(count, handles, all, timeoutMs);
    g_watch.afterWait(result, count, handles);
    return result;
}

}  // namespace

RMX_REPLACE(WaitForMultipleObjects, waitForMultipleObjects);

namespace CORE {
namespace {

using namespace support;

TEST(SharedBlocks, AnswersThatWaitForTheSameChannelShareItsBlocks) {
    constexpr int kAnswers = 20;
    const NodeManager nodeManager;
    const RunningFramework framework{{.flags = kStartSessionSide}};
    const Channel channel = connectToNodeManager();
    ASSERT_TRUE(channel);
    const Channel tcp = closing(mesh().ConnectChannel(channelTypes::socket, nullptr, nullptr, L"127.0.0.1", nullptr,
                                                      nullptr, nullptr, nodeManager.port()));
    const auto waitingInNodeManager = [&] {
        return ask(L"System", L"Diag", {}, {.channel = tcp.get()}).bag.getInt64(L"SharedQueueCount");
    };

    g_watch.channel = static_cast<SharedMemChannel*>(channel.get());
    g_watch.armed = true;
    const ScopeExit release{[] { g_watch.release(); }};
    std::vector<std::unique_ptr<Pending>> requests;
    const auto askFor = [&](int n) {
        PropertyBag numbered;
        numbered.setInt(L"n", n);
        requests.push_back(
            std::make_unique<Pending>(kNodeEcho, L"Hi", numbered, SendOptions{.channel = channel.get()}));
    };
    // The first answer comes alone, and stays unread in its block; asked together, the answers would share one.
    askFor(0);
    ASSERT_TRUE(g_watch.stopped.wait());
    for (int i = 1; i < kAnswers; ++i) askFor(i);
    // The second answer waits for room, with the others queued behind it.
    ASSERT_TRUE(eventually([&] { return waitingInNodeManager() >= kAnswers - 2; }));
    g_watch.wakes = 0;
    g_watch.released.set();

    for (int i = 0; i < kAnswers; ++i) {
        const Answer answer = requests[i]->answer();
        EXPECT_EQ(answer.result, respType::Ok);
        EXPECT_EQ(answer.bag.getInt(L"n", -1), i);
    }
    EXPECT_LT(g_watch.wakes, kAnswers / 2) << "the answers that waited together came in blocks of their own";
}

}  // namespace
}  // namespace CORE
