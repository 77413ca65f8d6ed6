// The dispatcher of the "System" queue and its general, registry and developer operations, asked from another process.
#include <relaymesh/data_folder.h>
#include "tests/admin/peer.h"
#include "tests/support/files.h"
#include "wine/event_log.h"

namespace CORE {
namespace {

using namespace support;
using testing::ElementsAre;

using SystemQueueTest = AdminTest;

TEST_F(SystemQueueTest, KnowsItsOperationsByTheirWholeNameInAnyCase) {
    for (const wchar_t* name : {L"ping", L"PING", L"Ping"}) EXPECT_THAT(system(name), IsOk());
    for (const wchar_t* name : {L"Pings", L"Pin", L"", L"MsgTrace", L"Users", L"Delay", L"Crash"}) {
        const Answer answer = system(name);
        EXPECT_EQ(answer.result, respType::Error) << name;
        EXPECT_EQ(answer.bag.getError(), 120u) << name;
    }
}

TEST_F(SystemQueueTest, EchoesAndDescribesItself) {
    const PropertyBag bag = bagOf({{L"a", L"1"}, {L"b", L"2"}});
    const Answer echoed = ask(L"System", L"Echo", bag, {.channel = channel.get(), .attachment = {1, 2, 3}});
    EXPECT_EQ(echoed.bag, bag);
    EXPECT_THAT(echoed.attachment, ElementsAre(1, 2, 3));

    const PropertyBag definition = system(L"Definition").bag;
    EXPECT_EQ(definition.get(L"Version"), definition.get(L"VersionMajor") + L"." + definition.get(L"VersionMinor") +
                                              L"." + definition.get(L"VersionRevision") + L" build-" +
                                              definition.get(L"VersionBuild"));
    EXPECT_EQ(system(L"GetRelaymeshVersion").bag.get(L"version"), definition.get(L"Version"));
    EXPECT_EQ(definition.getBag(L"Operations").size(), 22u);
    EXPECT_EQ(system(L"GetSocketPort").bag.getInt(L"listenPort"), nodeOptions.port);
    EXPECT_THAT(system(L"SharedMemReaderStat"), IsOk());

    PropertyBag withData;
    withData.addBinary(L"data", "abc", 3);
    const Answer tested = system(L"test", withData);
    EXPECT_EQ(tested.bag, system(L"List").bag);
    ASSERT_EQ(tested.fragments.size(), 1u);
    EXPECT_EQ(tested.fragments[0].getBag(L"test fragment with subbag"), tested.bag);
    EXPECT_TRUE(node.logs("Test got binary data, size=3"));
}

TEST_F(SystemQueueTest, DiagCountsWhatWasDispatched) {
    const PropertyBag before = system(L"Diag").bag;
    for (const wchar_t* hint : {L"one", L"ONE", L"two"}) reach(channel, L"Control", hint);
    node.asks(L"Control", L"two");
    const PropertyBag after = system(L"Diag").bag;

    const auto rise = [&](const wchar_t* key) { return after.getInt(key) - before.getInt(key); };
    EXPECT_EQ(rise(L"Dispatch_TotalCount"), 5);
    EXPECT_EQ(rise(L"Dispatch_LocalCount"), 1);
    EXPECT_EQ(after.getBag(L"WorkerStat").getBag(L"Control"), bagOf({{L"one", L"2"}, {L"two", L"2"}}));
    EXPECT_FALSE(after.getBag(L"WorkerStat").contains(L"DesktopManager"));
    EXPECT_EQ(after.get(L"ProgName"), L"qvnd");
    EXPECT_TRUE(after.get(L"Now").wildMatch(L"20?\?-?\?-?? ??.??.??", true)) << after.getPtr(L"Now");
    EXPECT_EQ(after.getInt(L"ChannelCount"), 1);
    EXPECT_EQ(after.getInt(L"DispatchQueueTreshold"), 1000);
    EXPECT_GE(after.getInt(L"SharedQueueThreadCount"), 1);
}

TEST_F(SystemQueueTest, APausedFrameworkServesOnlyContinueAndShutdown) {
    Peer service;
    service.add("Chat");
    ASSERT_TRUE(comes(L"Chat"));
    ASSERT_THAT(system(L"Pause"), IsOk());
    EXPECT_TRUE(service.notes("Chat paused"));
    EXPECT_EQ(system(L"Ping").result, respType::QueuePaused);
    EXPECT_EQ(reach(channel, L"Control"), respType::QueuePaused);

    EXPECT_THAT(system(L"Shutdown"), IsOk());
    EXPECT_THAT(system(L"continue"), IsOk());
    EXPECT_TRUE(service.notes("Chat resumed"));
    EXPECT_EQ(reach(channel, L"Control"), respType::Ok);
}

TEST_F(SystemQueueTest, TheHostIsAskedToShutDownUntilItAgrees) {
    EXPECT_THAT(node.asks(L"System", L"Shutdown"), IsRefused());
    EXPECT_THAT(system(L"Shutdown"), IsOk());
    EXPECT_THAT(system(L"Shutdown"), IsRefused());
    EXPECT_EQ(node.journal(), "shutdown asked from inside;shutdown asked by a peer;");
}

TEST_F(SystemQueueTest, ServesTheRegistryToThisMachineOnly) {
    const std::wstring full = L"HKLM\\" + kProductKey + L"\\Scratch\\Answer";
    EXPECT_THAT(system(L"WriteRegistry", {{L"taviskregpath", L"Scratch\\Answer"}, {L"value", L"42"}}), IsOk());
    EXPECT_EQ(registry.get(L"Scratch\\Answer").value().type, DWORD{REG_SZ});
    EXPECT_EQ(system(L"ReadRegistry", {{L"regpath", full.c_str()}}).bag.get(L"value"), L"42");
    const Items perUser = {
        {L"taviskregpath", L"Scratch\\Answer"}, {L"taviskhive", L"hkcu"}, {L"DefaultValue", L"none"}};
    EXPECT_EQ(system(L"ReadRegistry", perUser).bag.get(L"value"), L"none");

    EXPECT_THAT(system(L"ReadRegistry"), FailsWith(L"regpath or taviskregpath is  mandatory"));
    EXPECT_THAT(system(L"WriteRegistry", {{L"regpath", L"NOHIVE\\a\\b"}}), IsRefused());
    const Channel distant = connectFromAfar();
    for (const wchar_t* operation : {L"WriteRegistry", L"ReadRegistry"})
        EXPECT_EQ(system(operation, {{L"regpath", full.c_str()}}, distant).bag.getError(), 5u);
    EXPECT_EQ(system(L"ReadRegistry", {{L"regpath", full.c_str()}}).bag.get(L"value"), L"42");
}

TEST_F(SystemQueueTest, WritesToTheEventLog) {
    standin::clearEventLog();
    ASSERT_THAT(system(L"WriteWindowsEvent", {{L"text", L"Disk full"}, {L"wType", L"2"}}), IsOk());
    const auto entries = standin::eventLogEntries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].type, EVENTLOG_WARNING_TYPE);
    EXPECT_THAT(entries[0].strings, testing::Contains(testing::HasSubstr(L"Disk full")));
}

/// For an operation that writes a stack trace: on a busy machine the symbols take long to load.
Answer askPatiently(const Channel& channel, const wchar_t* operation) {
    return ask(L"System", operation, {}, {.channel = channel.get(), .timeoutMs = 4 * kDeadlineMs});
}

TEST_F(SystemQueueTest, ADevelopersMachineHasMoreOperations) {
    registry.set(L"DeveloperMachine", L"yes");
    EXPECT_THAT(system(L"Delay", {{L"MilliSeconds", L"10"}}), IsOk());
    EXPECT_THAT(askPatiently(channel, L"StackTrace"), IsOk());
    EXPECT_TRUE(node.logs("STOP TEST of LogStackTrace"));

    EXPECT_THAT(system(L"Recursive", {{L"count", L"16"}}), IsOk());
    EXPECT_EQ(system(L"Diag").bag.getBag(L"WorkerStat").getBag(L"System").getInt(L"Recursive"), 17);
    for (const wchar_t* count : {L"17", L"-1"}) EXPECT_THAT(system(L"Recursive", {{L"count", count}}), IsRefused());

    // More of them than the node manager has threads: the later ones are served only if a cancel frees a thread.
    for (int round = 2; round <= 12; ++round) {
        const Pending endless = systemLater(L"Delay", bagOf({{L"MilliSeconds", L"-1"}}));
        ASSERT_THAT(system(L"Ping"), IsOk());
        endless.cancel();
    }

    registry.set(L"DeveloperMachine", L"0");
    EXPECT_EQ(system(L"Delay").bag.getError(), 120u);
}

TEST_F(SystemQueueTest, TheDiagnosticOperationsAnswerEvenWhenTheirToolsFail) {
    // A file in the place of the dump folder spares the suite a second real dump. There is no diagnostic tool either.
    ASSERT_TRUE(createDirectoryPath(getDataDirectory(false)));
    writeFile((getDataDirectory(false) + L"\\Dumps").c_str(), "");
    registry.set(L"DeveloperMachine", L"yes");
    for (const std::string operation : {"MakeCrashDump", "InvokeDiagkit", "InvalidArgument"}) {
        EXPECT_THAT(askPatiently(channel, widen(operation).c_str()), IsOk()) << operation;
        EXPECT_TRUE(node.logs("STOP TEST of " + operation));
    }
}

TEST(SystemCrashTest, ACrashCanBeOrderedOnAnyKindOfThread) {
    RegistryFixture registry;
    registry.set(L"DeveloperMachine", L"1");
    const RunningFramework framework;
    for (const wchar_t* thread : {L"0", L"1", L"2"}) {
        Peer node{nodeManagerOptions()};
        const Channel channel = closing(mesh().ConnectChannel(channelTypes::sharedMemory));
        ASSERT_TRUE(channel);
        ask(L"System", L"Crash", bagOf({{L"type", L"1"}, {L"thread", thread}}), {.channel = channel.get()});
        EXPECT_EQ(node.process.wait(), 1u) << thread;
    }
}

}  // namespace
}  // namespace CORE
