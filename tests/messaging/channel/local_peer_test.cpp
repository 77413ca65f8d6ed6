// How a peer shows that it runs on this machine, and which process it is.
#include "tests/messaging/channel/channel_fixture.h"

namespace {

using namespace CORE;
using namespace support;
using LocalPeerTest = ChannelTest;

wire::Message startup(const wchar_t* pid) {
    return {.hint = L"__LocalInternalStartup__",
            .items = {{L"exe", L"old"}, {L"pid", pid}, {L"session", L"3"}, {L"progFlags", L"256"}}};
}

TEST_F(LocalPeerTest, AnHonestLocalPeerIsProvenAndARemoteOneIsNot) {
    for (const bool local : {true, false}) {
        ScriptedLink link;
        ASSERT_TRUE(link.accept(9, local, {{L"programPath", L"C:\\claimed.exe"}}));
        EXPECT_EQ(link.channel->IsLocalPeer(), local);
        EXPECT_EQ(link.channel->peer().secureParams, local);
        EXPECT_EQ(link.channel->peer().exePath.view() == L"C:\\claimed.exe", !local);
    }
}

TEST_F(LocalPeerTest, ALocalPeerThatLiesFailsTheProof) {
    // Another process of the very same program and session: only the proof tells the two apart.
    STARTUPINFOW startupInfo{};
    startupInfo.cb = sizeof startupInfo;
    PROCESS_INFORMATION twin{};
    ASSERT_TRUE(CreateProcessW(wstr::getModuleName(), nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                               nullptr, &startupInfo, &twin));
    const UniqueHandle process{twin.hProcess};
    const UniqueHandle thread{twin.hThread};
    const UniqueHandle blank{CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 36, nullptr)};

    const std::pair<wire::Item, const wchar_t*> lies[] = {
        {{L"pid", std::to_wstring(twin.dwProcessId)}, L"Failed to duplicate peer guid mapping handle"},
        {{L"pid", L"999996"}, L"Failed to duplicate peer guid mapping handle"},
        {{L"exe", L"qvnd"}, L"Auth params failed security validation"},
        {{L"session", L"77"}, L"Auth params failed security validation"},
        {{L"guidFileMappingHandle", std::to_wstring(reinterpret_cast<intptr_t>(blank.get()))}, L"Auth guid mismatch"},
    };
    for (const auto& [lie, line] : lies) {
        const LogCapture log;
        ScriptedLink link;
        EXPECT_FALSE(link.accept(9, true, {lie})) << lie.name;
        EXPECT_EQ(link.channel->error, channelErrorTypes::authPackage) << lie.name;
        EXPECT_TRUE(log.has(line)) << lie.name << log.dump();
    }
    TerminateProcess(process.get(), 0);
}

TEST_F(LocalPeerTest, AnOldClientIsBelievedOnceItHasAnsweredTheChallenge) {
    for (const uint32_t pid : {1234, 0}) {
        ScriptedLink link;
        ASSERT_TRUE(link.accept(8));
        link.peer.send(startup(wstr{pid}));
        const wire::Message challenge = link.peer.receive().value();
        EXPECT_EQ(challenge.hint, L"__LocalInternalChallenge__");
        EXPECT_FALSE(link.channel->IsLocalPeer());
        ASSERT_TRUE(ScriptedPeer::answerChallenge(challenge.queue));

        ASSERT_TRUE(echoes(link.peer));
        const PeerIdentity& peer = link.channel->peer();
        EXPECT_TRUE(link.channel->IsLocalPeer());
        EXPECT_EQ(peer.pid, pid);
        EXPECT_EQ(peer.exe.view(), pid ? L"old" : L"");
        EXPECT_EQ(peer.session, pid ? 3 : 0xFFFFFFFF);
        EXPECT_FALSE(peer.secureParams);
    }
}

TEST_F(LocalPeerTest, TheStartUpMessageCountsOnlyFirstAndFromOldPeers) {
    ScriptedLink late;
    ASSERT_TRUE(late.accept(8));
    ASSERT_TRUE(echoes(late.peer));
    ScriptedLink current;
    ASSERT_TRUE(current.accept(9));

    for (ScriptedLink* link : {&late, &current}) {
        link->peer.send(startup(L"1234"));
        EXPECT_TRUE(echoes(link->peer));
        EXPECT_FALSE(link->channel->IsLocalPeer());
        EXPECT_NE(link->channel->peer().pid, 1234u);
    }
}

TEST_F(LocalPeerTest, AClientOfAnOldServerIntroducesItselfAndWaitsForTheChallenge) {
    ScriptedLink link;
    ASSERT_TRUE(link.connect(8));
    Signal returned;
    const std::jthread client{[&] {
        link.channel->SendLocalStartup(false);
        returned.set();
    }};

    const wire::Message told = link.peer.receive().value();
    EXPECT_EQ(told.hint, L"__LocalInternalStartup__");
    EXPECT_EQ(told.get(L"exe"), L"channel_test");
    EXPECT_EQ(told.get(L"pid"), std::to_wstring(GetCurrentProcessId()));
    EXPECT_FALSE(returned.isSet());

    const UniqueHandle event{CreateEventW(nullptr, TRUE, FALSE, L"Global\\QVM_MESSAGECHANNEL_abc")};
    link.peer.send({.queue = L"abc", .hint = L"__LocalInternalChallenge__"});
    EXPECT_TRUE(returned.wait(10'000));
    EXPECT_EQ(WaitForSingleObject(event.get(), 0), WAIT_OBJECT_0);
}

}  // namespace
