// The queue and its thread: order, independence from the disk, and what happens at the edges of its life.
#include <relaymesh/corethread.h>
#include <relaymesh/log_control.h>

#include <map>
#include <thread>

#include "logging/log_lifecycle.h"
#include "logging/log_mutex.h"
#include "tests/logging/log_folder.h"
#include "tests/logging/logger_process.h"
#include "wine/event_log.h"

namespace support {
namespace {

using namespace CORE;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::SizeIs;

using Writer = LogFolder;

constexpr int kThreads = 4;
constexpr int kLinesPerThread = 100;

TEST_ROLE(chatter) {
    if (args.at(0) == L"lite") SysMessageLite();
    hearParent();
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([i] {
            for (int line = 0; line < kLinesPerThread; ++line) {
                SysMessage(kInfo, L"chatter %u.%d line %d %s end", GetCurrentProcessId(), i, line,
                           wstr{line * 7, L'x'});
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    return static_cast<int>(corerunnable_shutdownAll(kDeadlineMs));
}

void expectWholeAndInOrder(const std::string& log, size_t processes) {
    std::map<std::string, int> linesSeen;
    for (const std::string& line : linesWith(log, "chatter")) {
        const size_t start = line.find("] chatter ") + 10;
        const std::string thread = line.substr(start, line.find(' ', start) - start);
        const int number = linesSeen[thread]++;
        ASSERT_EQ(line.substr(start),
                  thread + " line " + std::to_string(number) + ' ' + std::string(number * 7, 'x') + " end\r");
    }
    EXPECT_THAT(linesSeen, testing::AllOf(SizeIs(processes * kThreads),
                                          testing::Each(testing::Pair(testing::_, kLinesPerThread))));
    EXPECT_THAT(linesWith(log, "Log for"), SizeIs(1));
    EXPECT_THAT(linesWith(log, "' started"), SizeIs(processes));
}

TEST_F(Writer, ProcessesAndThreadsWriteWholeLinesInOrder) {
    std::vector<ChildProcess> children;
    for (const wchar_t* mode : {L"queued", L"queued", L"lite", L"lite"})
        children.push_back(ChildProcess::role("chatter", {mode}));
    for (ChildProcess& child : children) child.writeLine("go");
    for (ChildProcess& child : children) ASSERT_EQ(child.wait(4 * kDeadlineMs), 0u);
    expectWholeAndInOrder(mainLog(), children.size());
    expectWholeAndInOrder(debugLog(), children.size());
    EXPECT_THAT(linesWith(mainLog(), "usethread=0"), SizeIs(2));
}

/// Logs when it is told to, and ends when it is told to.
TEST_ROLE(hasty) {
    SysMessage(kInfo, L"ready");
    flushLog();
    tellParent("ready");
    hearParent();
    for (int line = 0; line < 20; ++line) SysMessage(kInfo, L"hasty %d.", line);
    tellParent("logged");
    hearParent();
    return 7;
}

TEST_F(Writer, CallerNeverWaitsForTheFilesAndTheDelayIsReported) {
    registry.set(L"Log\\LogDelayNotificationTreshold", L"100");
    auto child = ChildProcess::role("hasty");
    ASSERT_EQ(child.readLine(), "ready");
    {
        LogMutex mutex;
        const coresync filesBlocked{mutex};
        ASSERT_EQ(child.ask("go"), "logged");
        EXPECT_THAT(linesWith(mainLog(), "hasty"), IsEmpty());
        Sleep(200);  // This is the delay.
    }
    ASSERT_TRUE(eventually([&] { return !linesWith(mainLog(), "hasty 19.").empty(); }));
    EXPECT_THAT(mainLog(), hasInOrder({"hasty 0.\r\n(LogDelayTicks=", ", LogLockWaitTicks=", ")\r\n", "hasty 1."}));
}

TEST_F(Writer, ExitDoesNotWaitForEverForTheFiles) {
    auto child = ChildProcess::role("hasty");
    ASSERT_EQ(child.readLine(), "ready");
    LogMutex mutex;
    const coresync filesBlocked{mutex};
    child.writeLine("go");
    child.writeLine("return");
    EXPECT_EQ(child.wait(), 7u);
}

TEST_F(Writer, CallersWriteThemselvesOnceItHasBeenStopped) {
    LoggerProcess logger{{"2 queued"}};
    EXPECT_EQ(logger.run("shut-down"), "0");
    logger.log(kInfo, "direct");
    EXPECT_THAT(mainLog(), hasInOrder({"queued", "direct"}));
}

TEST_ROLE(threadless) {
    corerunnable_beginthreadex = [](void*, unsigned, unsigned (*)(void*), void*, unsigned, unsigned*) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return uintptr_t{0};
    };
    SysMessage(kInfo, L"written anyway");
    return TerminateProcess(GetCurrentProcess(), 0);
}

TEST_F(Writer, CallersWriteThemselvesIfItCannotStart) {
    registry.set(L"eventOverride", L"1");
    standin::clearEventLog();
    ASSERT_EQ(ChildProcess::role("threadless").wait(), 0u);
    EXPECT_THAT(mainLog(), hasInOrder({"' started", "written anyway"}));
    EXPECT_THAT(standin::eventLogEntries(),
                Contains(testing::Field(&standin::EventLogEntry::strings,
                                        ElementsAre(testing::StartsWith(L"ERROR INITIATING SYSMESSAGE, error=8 (")))));
}

/// Would never return if its caller held a lock of the log.
void useTheLogFromAnotherThread() {
    std::thread{[] {
        SysMessage(kDebug, L"from elsewhere");
        closeLogFiles();
        SysMessageUpdateConfig();
    }}.join();
}

bool meddlingHook(SysMessageType type, wstr& line) {
    thread_local bool inside = false;
    if (inside) return false;
    if (type == kError) throw coreException{L"a hook's failure"};
    if (type == kWarn) {
        useTheLogFromAnotherThread();
        inside = true;
        SysMessage(kInfo, L"the hook's own");
        inside = false;
    }
    line.findAndReplace(L"secret", L"******");
    return line.find(L"unwanted") == wstr::npos;
}

TEST_ROLE(hooked) {
    if (args.at(0) == L"lite") SysMessageLite();
    SysMessageExternalQueue(meddlingHook);
    SysMessageTranslator([](wstr& text, unsigned short) {
        if (text == L"a secret") useTheLogFromAnotherThread();
        return text;
    });
    SysMessage(kTrace, L"for the hook alone");
    SysMessage(kInfo, L"unwanted");
    if (args.at(0) != L"lite") SysMessage(kError, L"lost with its hook");
    SysMessage(kWarn, L"a secret");
    return static_cast<int>(corerunnable_shutdownAll(kDeadlineMs));
}

TEST_F(Writer, HookEditsAndConsumesLinesAndIsCalledUnderNoLock) {
    for (const wchar_t* mode : {L"queued", L"lite"}) {
        useNewFolder();
        ASSERT_EQ(ChildProcess::role("hooked", {mode}).wait(), 0u) << narrow(mode);
        const std::string log = debugLog();
        EXPECT_THAT(linesWith(log, "a ******"), SizeIs(1));
        EXPECT_THAT(linesWith(log, "from elsewhere"), SizeIs(2));
        for (const char* absent : {"alone", "unwanted", "lost with", "hook's own"}) {
            EXPECT_THAT(linesWith(log, absent), IsEmpty());
        }
    }
}

TEST_ROLE(shown) {
    SysMessage(kWarn, L"shown ä");
    return static_cast<int>(corerunnable_shutdownAll(kDeadlineMs));
}

TEST_F(Writer, ConsoleShowsLinesOnlyWhileDebugging) {
    EXPECT_FALSE(ChildProcess::role("shown").waitForLine("shown"));
    registry.set(L"sysMessageToConsole", L"yes");
    EXPECT_TRUE(ChildProcess::role("shown").waitForLine("] shown ä"));
    registry.set(L"debugEnabled", L"no");
    EXPECT_FALSE(ChildProcess::role("shown").waitForLine("shown"));
}

}  // namespace
}  // namespace support
