// This process is the node manager, and misuses its own listeners while a client in another process goes on working.
#include <gmock/gmock.h>

#include <thread>

#include "libs/common/runtime/thread_name.h"
#include "libs/common/scope_exit.h"
#include "messaging/messaging_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/node_manager.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/restricted_token.h"
#include "tests/support/unguarded_real.h"
#include "transports/auth_slots.h"
#include "transports/shared_memory/legacy_start_up.h"
#include "transports/shared_memory/share_connection.h"

namespace {

/// Stops the accept thread once, where the channel that it has negotiated is about to join a pooled reader, until
/// `released`; then takes the signal of the channel's data event, as a reader of the negotiation may have taken it.
struct AttachStop {
    std::atomic<bool> armed;
    support::Signal stopped;
    support::Signal released;
};

AttachStop g_attachStop;

constinit std::atomic<decltype(&DuplicateHandle)> g_duplicateHandle{};

BOOL WINAPI duplicateHandle(HANDLE sourceProcess, HANDLE source, HANDLE targetProcess, HANDLE* target, DWORD access,
                            BOOL inherit, DWORD options) {
    const bool ownHandle = sourceProcess == GetCurrentProcess();
    if (ownHandle && g_attachStop.armed && CORE::currentThreadName() == "SharedMemAuthenticateThread" &&
        g_attachStop.armed.exchange(false)) {
        g_attachStop.stopped.set();
        EXPECT_TRUE(g_attachStop.released.wait());
        EXPECT_EQ(WaitForSingleObject(source, 0), WAIT_OBJECT_0) << "the close did not signal the channel's reader";
    }
    return support::unguardedReal(g_duplicateHandle, "DuplicateHandle")(sourceProcess, source, targetProcess, target,
                                                                        access, inherit, options);
}

}  // namespace

RMX_REPLACE(DuplicateHandle, duplicateHandle);

namespace CORE {
namespace {

using namespace support;

constexpr uint32_t kAuthenticationSlots = 16;
constexpr uint32_t kUnusedSeqNo = 1000;

/// Tries the channel that it has, after replacing it when told to "connect".
TEST_ROLE(client) {
    const RunningFramework framework;
    Channel channel;
    while (const auto command = hearParent()) {
        if (*command == "hang up") {
            const bool connected = connectToNodeManager() != nullptr;  // and closed at once
            tellParent(connected ? "closed" : "failed");
            continue;
        }
        if (*command == "connect") channel = connectToNodeManager();
        tellParent(echoes(channel, L"Echo", 40'000) ? "ok" : "failed");
    }
    return 0;
}

/// A client of the legacy listener that writes whatever it likes.
class RecordForger : public shareListener {
public:
    RecordForger() : shareListener{ServerAddress{}, /*open=*/true} {}

    void send(ByteView record, uint32_t claimedLength) {
        ASSERT_TRUE(share_.waitFree(kDeadlineMs));
        std::ranges::copy(record, share_.data());
        header().recordLength = claimedLength;
        share_.signalData();
    }

    void send(const SharedMemConnectInfo& info) {
        const Bytes record = info.encode();
        send(record, static_cast<uint32_t>(record.size()));
    }

    void takeRoomAndSendNothing() { EXPECT_TRUE(share_.waitFree(kDeadlineMs)); }

    uint32_t lastSeqNo() const { return header().sequenceCounter; }
};

mstr baseNameOf(uint32_t seqNo) {
    return ServerAddress{}.connectionBaseName(mstr{seqNo});
}

SharedMemConnectInfo shortRecord(uint32_t seqNo, uint32_t pid = GetCurrentProcessId()) {
    return {.seqNo = seqNo, .pid = pid, .global = 1};
}

SharedMemConnectInfo recordOf(uint32_t seqNo, uint32_t pid, const wchar_t* sidText) {
    return {
        .seqNo = seqNo, .pid = pid, .global = 1, .version = SharedMemConnectInfo::kLegacyVersion, .sidText = sidText};
}

/// Once every accept has ended, the rejections that hold their objects for a while included.
bool slotsAllBack() {
    return eventually([] {
        const coresync lock{g_messaging->channelListLock};
        return g_authSlots->taken() == 0;
    });
}

struct BothListeners : RegistryFixture {
    BothListeners() {
        set(L"Node Manager\\enableSharedMemListener", L"true");
        setDword(L"Node Manager\\MaxAuthenticationThreads", kAuthenticationSlots);
    }
};

class HostileClientTest : public testing::Test {
protected:
    void SetUp() override {
        addWorker(L"Echo", echo);
        settings.set(L"Node Manager\\disableRPCSharedMemListener", L"true");
        ASSERT_EQ(client.ask("connect"), "ok");
    }

    void expectNobodyHarmed() {
        EXPECT_EQ(client.ask("echo"), "ok") << "an open channel";
        EXPECT_EQ(client.ask("connect"), "ok") << "a new one";
    }

    bool logged(const wchar_t* text, size_t times) const {
        return eventually([&] { return log.count(text) == times; });
    }

    BothListeners settings;
    LogCapture log;
    RunningFramework framework{{.flags = kStartNodeManager}};
    ChildProcess client = ChildProcess::role("client");
    RecordForger forger;
};

TEST_F(HostileClientTest, BadRecordsAreDropped) {
    const Bytes unterminated(4080, 'S');
    // The first two pass a test that adds the size of the header.
    for (const uint32_t length : {0xFFFF'FFF0u, 0xFFFF'FFFFu, 4081u}) forger.send(unterminated, length);
    EXPECT_TRUE(logged(L"Received invalid data size", 3));

    for (const uint32_t length : {0, 11, 14, 17, 18, 19, 4080}) forger.send(unterminated, length);
    EXPECT_TRUE(logged(L"connect info of bad size", 7));
    expectNobodyHarmed();
}

TEST_F(HostileClientTest, AClientThatDiesInItsTurnDoesNotBlockTheListener) {
    coremutex turn{(ServerAddress{}.listenerName() + "mutex").c_str(), nullptr, FALSE, /*global=*/true};
    std::thread{[&] {
        EXPECT_TRUE(turn.lock(kDeadlineMs));
        forger.takeRoomAndSendNothing();
    }}.join();
    expectNobodyHarmed();
}

TEST_ROLE(rival) {
    const LogCapture log;
    const RunningFramework framework{{.flags = kStartNodeManager}};
    return log.has(L"Server already started", kError) ? 0 : 1;
}

TEST_F(HostileClientTest, ASecondServerIsRefusedAndLeavesTheFirstAlone) {
    EXPECT_EQ(ChildProcess::role("rival").wait(), 0u);
    expectNobodyHarmed();
}

TEST_F(HostileClientTest, AFailedAcceptGivesItsSlotBack) {
    constexpr uint32_t kNoSuchProcess = 0x7FFF'FFF0;
    const coreshared tooSmall{baseNameOf(kUnusedSeqNo) + "shared", 4096, /*open=*/false};
    const coreevent noSection{(baseNameOf(kUnusedSeqNo + 1) + "shared").c_str(), nullptr, FALSE, /*global=*/true};
    const coreshared noEvent{baseNameOf(kUnusedSeqNo + 2) + "client_eventStop", 4096, /*open=*/false};

    for (uint32_t round = 1; round <= kAuthenticationSlots + 1; ++round) {
        for (uint32_t i = 0; i < 3; ++i) forger.send(shortRecord(kUnusedSeqNo + i));
        forger.send(shortRecord(2 * kUnusedSeqNo + round, kNoSuchProcess));
        ASSERT_TRUE(logged(L"Failure to OpenProcess of peer", round));
    }
    EXPECT_EQ(log.count(L"Failed to initiate shared memory"), 3 * (kAuthenticationSlots + 1));
    EXPECT_EQ(log.count(L"section is too small"), kAuthenticationSlots + 1);
    expectNobodyHarmed();
}

TEST_F(HostileClientTest, AClientWhoseNamesAreTakenAsksAgainThreeTimes) {
    std::vector<Ref<coreevent>> taken;
    const auto takeNextNames = [&](uint32_t count) {
        for (uint32_t i = 1; i <= count; ++i) {
            const mstr name = baseNameOf(forger.lastSeqNo() + i) + "server_eventStart";
            taken.push_back(makeRef<coreevent>(name.c_str(), nullptr, FALSE, /*global=*/true));
        }
    };
    // Each rejection holds a slot of the client's share until its objects go.
    takeNextNames(3);
    EXPECT_EQ(client.ask("connect"), "ok");
    ASSERT_TRUE(slotsAllBack());
    takeNextNames(4);
    EXPECT_EQ(client.ask("connect"), "failed");
    EXPECT_EQ(log.count(L"Incoming connection Rejected", kWarn), 7u);
    ASSERT_TRUE(slotsAllBack());
    EXPECT_EQ(client.ask("connect"), "ok");
}

TEST_F(HostileClientTest, AskingForANeighboursNameLeavesItsChannelAlone) {
    forger.send(shortRecord(forger.lastSeqNo()));
    ASSERT_TRUE(log.waitFor(L"Another process is using our objects"));
    expectNobodyHarmed();
}

TEST_F(HostileClientTest, AShortRecordIsAdmittedAndAForgedFirstBlockEndsIt) {
    const Ref<coreevent> prepared = openTemporaryEvent(baseNameOf(kUnusedSeqNo));
    forger.send(shortRecord(kUnusedSeqNo));
    ASSERT_EQ(WaitForSingleObject(prepared->getEvent(), kDeadlineMs), WAIT_OBJECT_0);
    shareConnection link{baseNameOf(kUnusedSeqNo), /*isServer=*/false, /*global=*/true};
    link.meetPeer(GetCurrentProcessId());
    ASSERT_TRUE(link.awaitAccepted());

    link.peer().header().capacity = link.peer().header().length = 0x10'0000;
    link.peer().signalData();
    EXPECT_TRUE(log.waitFor(L"announced a block of 1048576 bytes", kWarn));
    EXPECT_TRUE(eventually([&] { return link.isClosed(); }));
    expectNobodyHarmed();
}

TEST_F(HostileClientTest, AClientThatHangsUpBeforeItsChannelJoinsAReaderIsClosedHereToo) {
    const auto pooledChannels = [] { return ask(L"System", L"SharedMemReaderStat").bag.getInt(L"Channels", -1); };
    const int before = pooledChannels();
    g_attachStop.armed = true;
    const ScopeExit release{[] { g_attachStop.released.set(); }};
    auto other = ChildProcess::role("client");
    other.writeLine("hang up");
    ASSERT_TRUE(g_attachStop.stopped.wait());
    ASSERT_EQ(other.readLine(), "closed");
    g_attachStop.released.set();
    EXPECT_TRUE(eventually([&] { return pooledChannels() == before; })) << "the channel stays open and unread";
    expectNobodyHarmed();
}

TEST_F(HostileClientTest, SilentClientsHoldTheirShareAndFillTheSlotsOnlyWhileTheyLive) {
    constexpr uint32_t kProcessShare = kAuthenticationSlots / 4;
    settings.remove(L"Node Manager\\disableRPCSharedMemListener");
    // Four processes of two users, each asking for one more than its share: only the maximum stops the last.
    std::vector<ChildProcess> silent;
    uint32_t seqNo = kUnusedSeqNo;
    for (const wchar_t* user :
         {L"S-1-5-21-7-7-7-1001", L"S-1-5-21-7-7-7-1001", L"S-1-5-21-7-7-7-1002", L"S-1-5-21-7-7-7-1002"}) {
        silent.push_back(ChildProcess::role("client"));
        for (uint32_t i = 0; i <= kProcessShare; ++i) forger.send(recordOf(seqNo++, silent.back().pid(), user));
        if (silent.size() == 1) ASSERT_TRUE(log.waitFor(L"holds its 4 AuthThreads, refused", kWarn));
    }
    ASSERT_TRUE(log.waitFor(L"Max AuthThreads running", kWarn));
    EXPECT_EQ(client.ask("echo"), "ok");
    EXPECT_EQ(client.ask("connect"), "failed");

    silent.clear();
    EXPECT_TRUE(eventually([&] { return client.ask("connect") == "ok"; }));
}

TEST_F(HostileClientTest, RpcRefusesAUserWhoIsNeitherLocalNorAnAdministrator) {
    settings.remove(L"Node Manager\\disableRPCSharedMemListener");
    EXPECT_EQ(ChildProcess::role("client", {}, outsiderToken().get()).ask("connect"), "failed");
    EXPECT_TRUE(log.has(L"Failed to authenticate RPC shared memory listener client, access denied", kError));
    EXPECT_FALSE(log.has(L"Received RPC initiate"));
    expectNobodyHarmed();
}

}  // namespace
}  // namespace CORE
