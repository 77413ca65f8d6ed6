// Starting, stopping and starting again.
#include <relaymesh/corethread.h>
#include <relaymesh/coretimer.h>
#include <relaymesh/data_folder.h>
#include <relaymesh/log.h>
#include <relaymesh/log_control.h>
#include <relaymesh/product.h>
#include <relaymesh/sysconfig.h>

#include <atomic>
#include <thread>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/process_usage.h"
#include "tests/support/registry_fixture.h"
#include "tests/workers/scripts.h"

namespace {

using namespace CORE;
using namespace support;

// Leaves out kStartNoDirectChannels, so the comparisons hold whether or not that flag is set in
// addition to those a test asked for.
int givenFlags() {
    return Relaymesh::QueryFlags() & ~kStartNoDirectChannels;
}

// Follows one run through its states: refused parameters, started, stopped but not yet shut down,
// and shut down. A refused call must leave the name, the flags and the reference count as they
// were.
TEST(Lifecycle, StartRefusesWhatCannotWorkAndChangesNothingThen) {
    EXPECT_EQ(refusalOf([] { Relaymesh::Start(nullptr, 0, L"deaf", kStartSocketListener); }),
              L"Relaymesh::Start call has inconsistent parameters");

    Relaymesh::Start(nullptr, 0, L"first", kStartSessionSide);
    const auto startAgain = [] { Relaymesh::Start(nullptr, 1, L"second"); };
    EXPECT_EQ(refusalOf(startAgain), L"Relaymesh::Start already called");
    EXPECT_STREQ(Relaymesh::QueryName(), L"first");
    EXPECT_EQ(givenFlags(), kStartSessionSide);
    // The refused Release must not lower the count. AddRef then raises it by one, and the Release
    // after Stop has to come back to 1.
    EXPECT_EQ(refusalOf([] { mesh().Release(); }), L"Relaymesh RefCount 0");
    mesh().AddRef();

    // Between Stop and Shutdown the run still counts as started, so a new Start is refused, while
    // a worker added now is not installed.
    Relaymesh::Stop();
    EXPECT_TRUE(Relaymesh::IsShutdownInProgress());
    EXPECT_EQ(refusalOf(startAgain), L"Relaymesh::Start already called");
    EXPECT_EQ(mesh().Release(), 1);
    addWorker(L"TooLate", echo);
    EXPECT_FALSE(mesh().IsWorkerInstalled(L"TooLate"));
    EXPECT_FALSE(Relaymesh::Ready());
    Relaymesh::Shutdown();
}

TEST(Lifecycle, TargetsChooseNameAndFlags) {
    // Targets without an entry of their own, here 7 and -1, take the name of the program and no
    // flags.
    const std::tuple<int, const wchar_t*, int> kCases[] = {
        {0, L"qvnd", 5},      {1, L"qvss", 0x1000},    {2, L"qvta", 0x1000},
        {3, L"qvcl", 0x1002}, {7, L"workers_test", 0}, {-1, L"workers_test", 0},
    };
    for (const auto& [target, name, flags] : kCases) {
        Relaymesh::Start(target, nullptr, 1);
        EXPECT_STREQ(Relaymesh::QueryName(), name);
        EXPECT_EQ(givenFlags(), flags);
        EXPECT_EQ(mesh().IsRunningAsNodeManager(false, true), target == 0);
        EXPECT_EQ(mesh().IsRunningAsNodeManager(true, false), target == 3);
        Relaymesh::Shutdown();
    }
}

// Keeps callers blocked in every kind of worker, shuts down from two threads at once and expects
// each call to return. A call that was forgotten would show as a hang when the callers are joined.
TEST(Lifecycle, ShutdownUnderLoadEndsEveryBlockedCall) {
    for (int round = 0; round < 5; ++round) {
        std::atomic<int> kept = 0;
        std::atomic<int> stopped = 0;
        std::atomic<int> echoed = 0;
        const RunningFramework running;
        addWorker(L"Pooled", echo);
        addWorker(L"Serial", echo, kWorkerSerial);
        // The count is never 0 after the increment, so the handler returns true exactly when the
        // item could be kept.
        const auto keep = [&](Call& call) { return call.item.KeepWorkItem() && ++kept; };
        // Kept items are let go only here, when the shutdown aborts them, so "stopped" counts the
        // aborts.
        const auto stop = [&](WorkItem& item) {
            item.StopKeepWorkItem(false);
            ++stopped;
        };
        addScriptedWorker(L"Keeper", {.onMessage = keep, .onAbort = stop}, kWorkerSerial);
        addWorker(L"Nested", [](Call& call) { return call.item.SendMsg(L"Keeper", L"Wait", {}) == respType::Ok; });

        Journal<respType> lastResults;
        // Declared after the counters and the journal, so the threads are joined before anything
        // they use is destroyed, even if the test ends early.
        std::vector<std::jthread> callers;
        for (const wchar_t* queue : {L"Pooled", L"Pooled", L"Serial", L"Serial", L"Keeper", L"Nested"}) {
            // Sends until a call fails. The callers of "Pooled" and "Serial" go round many times,
            // while those of "Keeper" and "Nested" hang in their first call until the shutdown.
            callers.emplace_back([&, queue] {
                respType result = respType::Ok;
                while ((result = mesh().SendMsg(queue, L"Load", {})) == respType::Ok) ++echoed;
                lastResults.add(result);
            });
        }
        callers.emplace_back([] {
            respType result = respType::Ok;
            PropertyBag response;
            EXPECT_EQ(mesh().WaitAsync(mesh().SendAsyncMsg(L"Keeper", L"Wait", {}), result, response), nullptr);
        });
        // Three requests end up in "Keeper": the direct one, the one sent by "Nested" and the
        // asynchronous one. Waiting for all of them and for more than 50 echoes makes sure that
        // the shutdown meets both kept items and running traffic.
        EXPECT_TRUE(eventually([&] { return kept == 3 && echoed > 50; }));

        callers.emplace_back(Relaymesh::Shutdown);
        Relaymesh::Shutdown();
        // Joins all callers, so the results read below are complete.
        callers.clear();
        EXPECT_THAT(lastResults.entries(), testing::Each(respType::Error));
        EXPECT_EQ(stopped, 3);
        // A request sent after the shutdown is told ShuttingDown, whereas the blocked calls above
        // ended with Error.
        EXPECT_EQ(Pending{L"Pooled"}.answer().result, respType::ShuttingDown);
    }
}

// The handler runs on a thread of the very framework it shuts down. If Shutdown waited for that
// handler to finish, it would wait for itself and the signal would never be set.
TEST(Lifecycle, AHandlerMayShutTheFrameworkDown) {
    for (const WorkerFlags kind : {kWorkerPooled, kWorkerSerial}) {
        // Declared before the framework and so destroyed after it, since the handler may still be
        // using the signal while the run ends.
        Signal returned;
        const RunningFramework running;
        const auto shutDown = [&returned](Call&) {
            Relaymesh::Shutdown();
            returned.set();
            return true;
        };
        addWorker(L"Switch", shutDown, kind);
        mesh().PostMsg(L"Switch", L"Off");
        ASSERT_TRUE(returned.wait());
    }
}

TEST(Lifecycle, RunsCanBeRepeatedWithoutAnythingPilingUp) {
    // Each run ends paused. The next one could not answer its requests if the pause were carried
    // over.
    const auto oneRun = [] {
        const RunningFramework running;
        addWorker(L"Pooled", [](Call& call) { return call.hint == L"Test"; });
        addWorker(L"Serial", echo, kWorkerSerial);
        const Pending burst[] = {Pending{L"Pooled"}, Pending{L"Serial"}, Pending{L"Pooled"}};
        for (const Pending& request : burst) EXPECT_EQ(request.answer().result, respType::Ok);
        EXPECT_EQ(ask(L"Pooled", L"Refused").result, respType::Error) << "the last run's pause is forgotten";
        EXPECT_FALSE(mesh().IsWorkerInstalled(L"Absent", 1));
        Relaymesh::Pause();
    };
    // The first runs may create threads and handles that stay for the life of the process. They
    // belong in the baseline, not in the growth measured afterwards.
    for (int warmUp = 0; warmUp < 3; ++warmUp) oneRun();

    constexpr int kRuns = 25;
    const ProcessUsage before = processUsage();
    for (int run = 0; run < kRuns; ++run) oneRun();
    // Threads may take a moment to end after a run, so their number is given time to fall.
    EXPECT_TRUE(eventually([&] { return processUsage().threads <= before.threads; }));
    // A leak of one handle in each run would add 25. The limit of 25 / 2 = 12 catches that and
    // still tolerates up to 11 stray handles.
    EXPECT_LT(processUsage().handles, before.handles + kRuns / 2);
}

// The settings, the timer and the test's log function outlive the runs, and each must work again
// once a new run has started.
TEST(Lifecycle, SettingsTimersAndTheLogWriterWorkAgainInEachNewRun) {
    struct Counter final : coretimer {
        // Waits for a callback in progress, which would otherwise count in a member that is
        // already destroyed.
        ~Counter() override { StopTimerWithWait(); }
        // The comma expression counts and then returns false. The test relies on one call for each
        // start, as the count must equal the number of the run.
        bool TimerCallback() override { return ++calls, false; }
        std::atomic<int> calls = 0;
    };
    // Static, so noteThread can use it without a capture.
    static std::atomic<DWORD> writingThread;
    const auto noteThread = [](SysMessageType, wstr& line) {
        if (line.find(L"who writes this?") != wstr::npos) writingThread = GetCurrentThreadId();
        return false;
    };

    RegistryFixture registry;
    std::optional<RunningFramework> running{std::in_place};
    sysconfig settings{productRegPath() + L"\\Restart", corestrmap<wchar_t>{L"Level=0"}, true, false};
    const auto reaches = [&settings](int level) {
        return eventually([&] { return settings.getInt(L"Level") == level; });
    };
    Counter timer;

    for (int run = 1; run <= 2; ++run) {
        // The order matters: the value is changed while no run is active, so the new run has to
        // notice a change that nobody was watching for. The levels seen are 1, 11, 2 and 12.
        running.reset();
        registry.setDword(L"Restart\\Level", run);
        running.emplace();
        EXPECT_TRUE(reaches(run)) << "changed between two runs";
        registry.setDword(L"Restart\\Level", run + 10);
        EXPECT_TRUE(reaches(run + 10));

        timer.StartTimer(0);
        EXPECT_TRUE(eventually([&] { return timer.calls == run; }));

        // Set back to 0, or the thread noted in the first run would satisfy the wait in the
        // second.
        writingThread = 0;
        SysMessageExternalQueue(noteThread);
        SysMessage(kInfo, L"who writes this?");
        EXPECT_TRUE(eventually([] { return writingThread != 0; }));
        SysMessageExternalQueue(nullptr);
        EXPECT_NE(writingThread, GetCurrentThreadId());
    }
}

// Runs in a child process and returns a different number for each step that fails. A worker needs
// a started framework, and a request sent before that ends with Error. Any argument but "clean"
// leaves the process without a Shutdown.
TEST_ROLE(host) {
    if (refusalOf([] { addWorker(L"Early", echo); }) != L"Cannot add Worker for simple client") return 1;
    if (ask(L"Early").result != respType::Error) return 2;
    Relaymesh::Start(nullptr, 2);
    addWorker(L"Echo", echo);
    if (ask(L"Echo").result != respType::Ok) return 3;
    if (args.at(0) == L"clean") Relaymesh::Shutdown();
    return 0;
}

TEST(Lifecycle, OnlyTheNodeManagerNotesItsStartsAndOnlyItsCleanStops) {
    // The machine's data folder as a new installation has it: empty, without the folder of the logs.
    RegistryFixture shellFolders{L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders"};
    const std::wstring fresh = makeTempFolder();
    shellFolders.set(L"Common AppData", fresh);
    const wstr folder = getDataDirectory(false) + L"\\logs";
    ASSERT_EQ(folder, wstr{fresh.c_str()} + L"\\Ostrel\\Tavisk\\logs");

    // The second program has a similar name but is not the node manager, so it must leave no line.
    // The third exits without Shutdown, so only its start is noted.
    const std::pair<const wchar_t*, const wchar_t*> kRuns[] = {
        {L"QVND.EXE", L"clean"}, {L"qvnd_x.exe", L"clean"}, {L"QVND.EXE", L"abrupt"}};
    std::vector<DWORD> pids;
    for (const auto& [program, ending] : kRuns) {
        ChildProcess child = ChildProcess::roleAs(program, "host", {ending});
        EXPECT_EQ(child.wait(), 0U);
        pids.push_back(child.pid());
    }

    wstr file;
    ASSERT_TRUE(file.readFile(folder + L"\\qvnd_starts.txt"));
    const auto line = [](const wchar_t* event, DWORD pid) {
        // The wildcards accept any time, drive and folder, while the process ID ties each line to
        // one child. "Stop " is padded to the width of "Start".
        const wstr pattern = wstr::printf(L"20*T??:??:??.???* %s of PID=0x%04X EXE=?:\\*QVND.EXE", event, pid);
        return testing::Truly([pattern](const wstr& written) { return written.wildMatch(pattern, false); });
    };
    // Three lines for three children: start and stop of the first, nothing for pids[1], and the
    // start of the third.
    EXPECT_THAT(file.split(L"\r\n"),
                testing::ElementsAre(line(L"Start", pids[0]), line(L"Stop ", pids[0]), line(L"Start", pids[2])))
        << testing::PrintToString(file.c_str());
}

}  // namespace
