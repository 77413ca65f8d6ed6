// The waits of 15 s and 60 s, which the test ends whenever it likes.
#include <map>
#include <set>

#include "libs/common/scope_exit.h"
#include "messaging/messaging_state.h"
#include "tests/messaging/channel/far_machines.h"
#include "wine/stand_in.h"

namespace {

using namespace CORE;
using namespace support;

/// Each count lets one of the long waits time out.
constinit HANDLE g_expiries = nullptr;
constinit std::atomic<int> g_longWaitsBegun;
/// The thread whose long wait the latest expiry ended.
constinit std::atomic<DWORD> g_expiredThread = 0;

DWORD WINAPI waitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD ms) {
    const auto real = RMX_REAL(L"kernel32.dll", WaitForMultipleObjects);
    if (ms != 15'000 && ms != 60'000) return real(count, handles, all, ms);

    std::vector<HANDLE> withExpiry{handles, handles + count};
    withExpiry.push_back(g_expiries);
    ++g_longWaitsBegun;
    const DWORD result = real(count + 1, withExpiry.data(), all, INFINITE);
    if (result != WAIT_OBJECT_0 + count) return result;
    g_expiredThread = GetCurrentThreadId();
    return WAIT_TIMEOUT;
}

/// A thread of the test that holds a lock, and whether the thread of the latest expiry has come to wait for that lock.
constinit std::atomic<DWORD> g_holder = 0;
constinit std::atomic<bool> g_expiredThreadWaitsForHolder = false;

extern "C" NTSYSAPI NTSTATUS NTAPI RtlEnterCriticalSection(RTL_CRITICAL_SECTION* section);

/// Notes when the thread of the latest expiry comes to a lock that the holder has. It goes straight to the function
/// that does the work, since a look-up of the real one could itself take a lock.
void WINAPI enterCriticalSection(CRITICAL_SECTION* section) {
    const auto owner =
        static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(static_cast<volatile CRITICAL_SECTION*>(section)->OwningThread));
    if (owner != 0 && owner == g_holder && GetCurrentThreadId() == g_expiredThread) {
        g_expiredThreadWaitsForHolder = true;
    }
    RtlEnterCriticalSection(section);
}

class LongWaitTest : public ChannelTest {
protected:
    explicit LongWaitTest(const StartOptions& options = {}) : ChannelTest{options} {
        g_expiries = expiries_.get();
        g_longWaitsBegun = 0;
        g_expiredThread = 0;
    }

    static void expire() { ReleaseSemaphore(g_expiries, 1, nullptr); }

private:
    const UniqueHandle expiries_{CreateSemaphoreW(nullptr, 0, 100, nullptr)};
};

TEST_F(LongWaitTest, AGracefulCloseGivesUpOnAPeerThatDoesNotRead) {
    ScriptedLink link;
    ASSERT_TRUE(link.connect());
    post(*link.channel, L"Q", L"Ballast", noise(4'000'000));
    const Pending queued{L"Q", L"H", {}, {link.channel.get()}};

    expire();
    link.channel->AbortInternal(true);
    EXPECT_EQ(link.channel->closeCalls, 1);
    EXPECT_EQ(queued.answer().result, respType::ShuttingDown);
    EXPECT_TRUE(eventually([&] { return link.channel->RefCount() == 1; }));
}

TEST_F(LongWaitTest, AClientThatCannotAnswerTheChallengeStaysRemote) {
    const LogCapture log;
    ScriptedLink link;
    ASSERT_TRUE(link.accept(8));
    link.peer.send({.hint = L"__LocalInternalStartup__"});
    ASSERT_TRUE(link.peer.receive());

    expire();
    EXPECT_TRUE(echoes(link.peer));
    EXPECT_FALSE(link.channel->IsLocalPeer());
    EXPECT_TRUE(log.has(L"Timeout waiting for local client challenge response", kError));
}

TEST_F(LongWaitTest, ARouteChannelClosesAfterARoundWithoutUse) {
    FarMachines machines;
    mesh().PostMsg(L"[far]Q", L"Opens");
    ScriptedLink& link = machines.opened();
    ASSERT_TRUE(link.peer.receive());

    for (int round = 1; round <= 2; ++round) {
        mesh().PostMsg(L"[far]Q", L"Uses");
        ASSERT_TRUE(link.peer.receive());
        expire();
        ASSERT_TRUE(eventually([&] { return g_longWaitsBegun > round; }));
        ASSERT_FALSE(link.channel->IsClosing());
    }
    expire();
    EXPECT_TRUE(link.peer.waitForClose());

    mesh().PostMsg(L"[far]Q", L"Reopens");
    EXPECT_TRUE(machines.opened().peer.receive());
}

/// The routing marks a route channel used, and stores and cancels its records, while it holds the channel list; a round
/// that ends meanwhile waits for the list before it judges the channel, so it never reads records that change under
/// it, and it counts what the routing did.
TEST_F(LongWaitTest, ARoundThatEndsWhileTheRoutingHoldsTheChannelListWaitsForIt) {
    FarMachines machines;
    mesh().PostMsg(L"[far]Q", L"Opens");
    ScriptedLink& link = machines.opened();
    ASSERT_TRUE(link.peer.receive());
    ASSERT_TRUE(eventually([&] { return g_longWaitsBegun == 1; }));
    {
        const coresync list{g_messaging->channelListLock};
        g_holder = GetCurrentThreadId();
        g_expiredThreadWaitsForHolder = false;
        const ScopeExit letGo{[] { g_holder = 0; }};
        expire();
        ASSERT_TRUE(eventually([&] { return g_expiredThreadWaitsForHolder || link.channel->IsClosing(); }));
        ASSERT_FALSE(link.channel->IsClosing()) << "the round judged the channel while the routing held the list";
        ASSERT_TRUE(link.channel->MarkRouteChannelUsed());
    }
    ASSERT_TRUE(eventually([&] { return g_longWaitsBegun == 2; }));
    ASSERT_FALSE(link.channel->IsClosing()) << "the use marked while the round ended was lost";

    expire();
    EXPECT_TRUE(link.peer.waitForClose());
}

/// A node that stands for its machine and passes requests on to others.
class LongRelayTest : public LongWaitTest {
protected:
    LongRelayTest() : LongWaitTest{{.flags = kStartSocketListener, .ready = false}} {}
};

TEST_F(LongRelayTest, ARouteChannelStaysOpenWhileARequestForwardedOverItIsOpen) {
    ScriptedLink origin;
    ASSERT_TRUE(origin.accept());
    FarMachines machines;
    origin.peer.send({.kind = wire::kRequest, .queue = L"[far]Q,Back", .hint = L"Long", .id = L"id1"});
    ScriptedLink& onward = machines.opened();
    const wire::Message forwarded = onward.peer.receive().value();

    for (int round = 1; round <= 3; ++round) {
        expire();
        ASSERT_TRUE(eventually([&] { return g_longWaitsBegun > round; }));
        ASSERT_FALSE(onward.channel->IsClosing()) << "round " << round;
    }
    respondRouted(onward.peer, forwarded);
    EXPECT_EQ(origin.peer.receive().value().result(), static_cast<int>(respType::Ok));

    expire();
    EXPECT_TRUE(onward.peer.waitForClose()) << "once the request has ended, a round without use closes the channel";
}

/// A cancelled request that its far worker keeps is answered by none, so it must not hold the channel open, whether the
/// cancel came for this node or along the request's route.
TEST_F(LongRelayTest, ACancelledRequestLeavesTheRouteChannelToItsIdleRounds) {
    ScriptedLink origin;
    ASSERT_TRUE(origin.accept());
    FarMachines machines;
    const auto request = [&](const wchar_t* id) {
        origin.peer.send({.kind = wire::kRequest, .queue = L"[far]Q,Back", .hint = L"Long", .id = id});
    };
    request(L"answered");
    ScriptedLink& onward = machines.opened();
    for (const wchar_t* id : {L"kept", L"routed", L"open"}) request(id);
    std::map<std::wstring, wire::Message> forwarded;
    for (int i = 0; i < 4; ++i) {
        wire::Message sent = onward.peer.receive().value();
        forwarded[sent.id] = std::move(sent);
    }
    for (const auto& [id, queue] : {std::pair{L"answered", L""}, {L"kept", L""}, {L"routed", L"[far]Q"}}) {
        origin.peer.send({.kind = wire::kCancel, .queue = queue, .id = id});
        const wire::Message cancel = onward.peer.receive().value();
        EXPECT_EQ(cancel.kind, wire::kCancel);
        EXPECT_EQ(cancel.id, id);
    }
    respondRouted(onward.peer, forwarded.at(L"answered"));
    EXPECT_EQ(origin.peer.receive().value().correlationId, L"answered")
        << "a final response under way finds its way back";

    for (int round = 1; round <= 2; ++round) {
        expire();
        ASSERT_TRUE(eventually([&] { return g_longWaitsBegun > round; }));
        ASSERT_FALSE(onward.channel->IsClosing()) << "round " << round;
    }
    respondRouted(onward.peer, forwarded.at(L"open"));
    EXPECT_EQ(origin.peer.receive().value().correlationId, L"open");

    expire();
    ASSERT_TRUE(onward.peer.waitForClose()) << "a cancelled request held the channel open";
    std::set<std::wstring> ended;
    for (int i = 0; i < 2; ++i) {
        const wire::Message answer = origin.peer.receive().value();
        EXPECT_EQ(answer.result(), static_cast<int>(respType::RoutingFailed));
        ended.insert(answer.correlationId);
    }
    EXPECT_EQ(ended, (std::set<std::wstring>{L"kept", L"routed"}));
}

}  // namespace

RMX_REPLACE(WaitForMultipleObjects, waitForMultipleObjects);
RMX_REPLACE(EnterCriticalSection, enterCriticalSection);
