#include <objbase.h>
#include <relaymesh/corethread.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <vector>

#include "libs/common/modules.h"
#include "libs/common/runtime/fault_guard.h"
#include "libs/common/unique.h"
#include "tests/common/runtime/runtime_test.h"
#include "tests/support/child_process.h"
#include "tests/support/registry_fixture.h"

using namespace CORE;
using support::kDeadlineMs;
using support::Signal;
using testing::ElementsAre;
using testing::StartsWith;

namespace {

using Threads = RuntimeTest;

struct Work : corerunnable {
    Work(const char* name, std::function<void()> body, corethreadgroup* group = nullptr,
         corethreadwrapper* wrapper = nullptr, int priority = 0)
        : corerunnable(name, wrapper, group, priority), body(std::move(body)) {}
    void run() override { body(); }

    std::function<void()> body;
};

void runToEnd(const char* name, std::function<void()> body) {
    Work work{name, std::move(body)};
    ASSERT_TRUE(work.start());
    ASSERT_TRUE(corerunnable_waitThread(&work, kDeadlineMs));
}

std::string ownName() {
    return corerunnable_threadName().c_str();
}

void*& userPointer() {
    return reinterpret_cast<NT_TIB*>(NtCurrentTeb())->ArbitraryUserPointer;
}

TEST_F(Threads, GroupMembersCarryTheirNamesAndAreWaitedFor) {
    const auto group = makeRef<corethreadgroup>("pool");
    Journal<std::string> names;
    Signal release;
    const auto body = [&] {
        names.add(ownName());
        EXPECT_TRUE(release.wait());
    };
    const auto unnamed = makeRef<Work>("", body, group.get());
    EXPECT_TRUE(unnamed->start() && unnamed->start());
    EXPECT_TRUE(startThread("own", body, group.get()));
    EXPECT_THAT(names.await(3), testing::UnorderedElementsAre("pool", "pool", "own"));

    group->wait(20);
    EXPECT_EQ(group->count(), 3u);
    EXPECT_FALSE(corerunnable_waitThread(unnamed.get(), 0));
    EXPECT_THAT(logLines(), ElementsAre("E corerunnable: ERROR: WAIT WHEN IN GROUP, name=pool"));

    release.set();
    group->wait();
    EXPECT_EQ(group->count(), 0u);
}

TEST_F(Threads, LongGroupWaitSkipsTheCallerAndNamesTheLaggards) {
    const auto group = makeRef<corethreadgroup>();
    Signal waited;
    startThread(
        "slow", [] { EXPECT_TRUE(support::eventually([] { return logged("wait threadIds: ") > 0; })); }, group.get());
    startThread(
        "waiter",
        [&] {
            group->wait();
            waited.set();
        },
        group.get());

    EXPECT_TRUE(waited.wait());
    group->wait();
    EXPECT_THAT(logLines(),
                ElementsAre(StartsWith("T corethreadgroup::wait threadIds: "), "T corethreadgroup::wait done"));
}

TEST_F(Threads, GroupOwnsTheHandleOfAForeignThread) {
    corethreadgroup group;
    Signal release;
    DWORD id = 0;
    const auto body = [](void* signal) -> DWORD { return static_cast<Signal*>(signal)->wait(); };
    UniqueHandle thread{CreateThread(nullptr, 0, body, &release, 0, &id)};
    group.add(id, thread.get());
    thread.reset();

    group.wait(20);
    EXPECT_EQ(group.count(), 1u);
    release.set();
    group.wait();
    EXPECT_EQ(group.count(), 0u);
}

TEST_F(Threads, UngroupedRunnableRunsOnOneThreadAtATime) {
    Signal release;
    Work work{"single", [&] {
                  EXPECT_FALSE(corerunnable_waitThread(&work, kDeadlineMs));
                  EXPECT_EQ(work.threadId(), GetCurrentThreadId());
                  EXPECT_TRUE(release.wait());
              }};
    EXPECT_TRUE(corerunnable_waitThread(&work, 0));
    {
        const NoNewThreads noThreads;
        EXPECT_FALSE(work.start());
    }
    EXPECT_TRUE(work.start());
    EXPECT_FALSE(work.start());
    EXPECT_FALSE(corerunnable_waitThread(&work, 10));
    EXPECT_THAT(logLines(), ElementsAre("E corerunnable: FAILED TO CREATE THREAD, name=single",
                                        "E corerunnable: ONLY ONE THREAD ALLOWED WHEN NO GROUP, name=single"));
    release.set();

    // Restarting at the first possible moment must not lose the new thread's id to the old thread.
    for (int i = 0; i < 50; ++i) {
        while (!work.start()) {
        }
    }
    EXPECT_TRUE(corerunnable_waitThread(&work, kDeadlineMs));
    EXPECT_EQ(work.threadId(), 0u);
}

TEST_F(Threads, DefaultWrapperReportsWhatEscapesAndTheProcessLives) {
    static Journal<unsigned> translated;
    g_runtimeHooks.installFaultTranslator = [] { translated.add(0); };
    g_runtimeHooks.translateFault = [](unsigned code, EXCEPTION_POINTERS*) { translated.add(code); };

    runToEnd("a", [] { throw coreException(L"boom"); });
    runToEnd("b", [] { throw 0xC0000094u; });
    runToEnd("c", [] { throw std::runtime_error{"other"}; });
    runToEnd("d", accessBadAddress);
    runToEnd("e", [] { EXPECT_EQ(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE); });

    EXPECT_THAT(logLines(), ElementsAre("E Runnable: a EXCEPTION boom", "E Runnable: b SEH EXCEPTION 0xc0000094",
                                        "E Runnable: c EXCEPTION", "E Runnable: d EXCEPTION"));
    EXPECT_THAT(translated.entries(), ElementsAre(0, 0, 0, 0, EXCEPTION_ACCESS_VIOLATION, 0));
}

TEST_F(Threads, FaultGuardReturnsTheCodeAndLetsExceptionsUnwindThrough) {
    EXPECT_EQ(guardFaults([] {}), std::nullopt);
    EXPECT_EQ(guardFaults(accessBadAddress), EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(guardFaults([] { RaiseException(5, 0, 0, nullptr); }), 5u);

    const auto object = makeRef<corecritsec>();
    const auto throwWithAnOwner = [&] {
        const auto second = object;
        throw coreException(L"through");
    };
    EXPECT_THROW(static_cast<void>(guardFaults(throwWithAnOwner)), coreException);
    EXPECT_FALSE(runGuarded(throwWithAnOwner));
    EXPECT_EQ(object->RefCount(), 1);
}

TEST_F(Threads, AFaultInsideTheSystemsCoreIsNotRecoveredFrom) {
    // The heap's own code may fault on a damaged heap while it holds the heap's lock, and so may the loader.
    using Zeroing = void(WINAPI*)(void*, SIZE_T);
    const auto zero = entryOf<Zeroing>(GetModuleHandleW(L"ntdll.dll"), "RtlZeroMemory");
    ASSERT_NE(zero, nullptr);
    EXPECT_DEATH(static_cast<void>(guardFaults([zero] { zero(nullptr, 64); })), "");
}

TEST_F(Threads, BareThreadGetsItsPriorityAndIsTraced) {
    g_runtimeHooks.installFaultTranslator = [] { ADD_FAILURE() << "wrapped"; };
    corerunnable_traceThreads = true;
    Work work{nullptr, [] { EXPECT_EQ(GetThreadPriority(GetCurrentThread()), THREAD_PRIORITY_LOWEST); }, nullptr,
              noThreadWrapper(), THREAD_PRIORITY_LOWEST};
    EXPECT_TRUE(work.start() && work.waitForThread(kDeadlineMs));
    corerunnable_traceThreads = false;

    EXPECT_EQ(logged("T Begin 'UNNAMED', count="), 1u);
    EXPECT_EQ(logged("T End 'UNNAMED', count="), 1u);
}

TEST_F(Threads, NameRecordIsCutAndLeavesAForeignPointerAlone) {
    runToEnd(nullptr, [] {
        char foreign[] = "name=\x04oop";
        userPointer() = foreign;
        EXPECT_EQ(ownName(), std::to_string(GetCurrentThreadId()));
        corerunnable_setThreadName(nullptr);
        EXPECT_EQ(userPointer(), foreign);

        corerunnable_setThreadName(std::string(300, 'n').c_str());
        EXPECT_EQ(static_cast<const char*>(userPointer()), "name=\xFF" + std::string(254, 'n'));
        EXPECT_EQ(ownName(), std::string(254, 'n'));
        corerunnable_setThreadName(nullptr);
        EXPECT_EQ(userPointer(), nullptr);
    });
}

TEST_ROLE(named) {
    corerunnable_setThreadName("wanted");
    return ownName() == "wanted" ? 1 : 2;
}

TEST_F(Threads, NamesCanBeSwitchedOff) {
    support::RegistryFixture registry;
    registry.set(L"rmxUseThreadNames", L"no");
    EXPECT_EQ(support::ChildProcess::role("named").wait(), 2u);
}

TEST_F(Threads, AffinityIsAppliedOnlyWithinTheProcessMask) {
    DWORD_PTR processMask = 0;
    DWORD_PTR systemMask = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask);
    const auto maskOfNewThread = [&] {
        DWORD_PTR mask = 0;
        runToEnd("bound", [&] { mask = SetThreadAffinityMask(GetCurrentThread(), processMask); });
        return mask;
    };
    support::RegistryFixture policy{support::kPolicyKey};

    const auto lowest = static_cast<DWORD>(processMask & -processMask);
    policy.setDword(L"rmxThreadAffinityMask", lowest);
    corerunnable_threadAffinity = kThreadAffinityUnread;
    EXPECT_EQ(maskOfNewThread(), lowest);
    EXPECT_EQ(maskOfNewThread(), lowest);
    EXPECT_EQ(logged("D Set threadAffinity="), 1u);

    const auto outside = static_cast<DWORD>(~processMask);
    policy.setDword(L"rmxThreadAffinityMask", outside);
    corerunnable_threadAffinity = kThreadAffinityUnread;
    EXPECT_EQ(maskOfNewThread(), processMask);
    EXPECT_EQ(corerunnable_threadAffinity, 0u);
    EXPECT_EQ(logged(" NOT in processAffinityMask="), outside ? 1u : 0u);
}

TEST_F(Threads, ShutdownRunsCallbacksOnceInOrderAndCanBeRepeated) {
    static Journal<int> calls;
    static Signal* stop;
    ASSERT_EQ(corerunnable_shutdownAll(kDeadlineMs), 0u);

    for (int round = 0; round < 2; ++round) {
        Signal stopThisRound;
        stop = &stopThisRound;
        calls.clear();
        EXPECT_TRUE(corerun_startThread("waits", [](void*) { EXPECT_TRUE(stop->wait()); }, nullptr));
        corerunnable_addExitCallback([] { calls.add(1); });
        EXPECT_EQ(corerunnable_shutdownAll(0), 1u);

        corerunnable_addExitCallback([] { calls.add(corerunnable_addExitCallback([] {}) ? -2 : 2); });
        corerunnable_addExitCallback([] {
            calls.add(3);
            stop->set();
        });
        EXPECT_EQ(corerunnable_shutdownAll(INFINITE), 0u);
        EXPECT_THAT(calls.entries(), ElementsAre(1, 2, 3));
    }
}

/// What a thread does as it ends, after its runnable has let go, may take a while under load. Here a fiber-local
/// value's callback, which the system calls as the thread ends, takes that while: until a tick count, or until
/// `enough` is set. A tick count rather than a length, because threads may end one after another.
struct SlowEnd {
    static inline Signal* enough = nullptr;
    static void NTAPI end(void* until) {
        const ULONGLONG now = GetTickCount64();
        const auto deadline = static_cast<ULONGLONG>(reinterpret_cast<uintptr_t>(until));
        static_cast<void>(enough->wait(deadline > now ? static_cast<DWORD>(deadline - now) : 0));
    }
    static inline const DWORD slot = FlsAlloc(end);
};

/// Starts a thread that ends slowly, until the tick count `until`, and gives its handle. The thread stays in the
/// all-threads group until `go` is set; without one, the handle comes once it has left.
UniqueHandle startEndingSlowly(ULONGLONG until, const Signal* go = nullptr) {
    struct Start {
        ULONGLONG until;
        const Signal* go;
        HANDLE thread = nullptr;
        Signal begun;
    } start{until, go};
    const unsigned before = corerunnable_allThreadsGroup::instance()->count();
    const auto body = [](void* context) {
        auto& start = *static_cast<Start*>(context);
        FlsSetValue(SlowEnd::slot, reinterpret_cast<void*>(static_cast<uintptr_t>(start.until)));
        const HANDLE process = GetCurrentProcess();
        EXPECT_TRUE(DuplicateHandle(process, GetCurrentThread(), process, &start.thread, SYNCHRONIZE, FALSE, 0));
        const Signal* const go = start.go;
        start.begun.set();
        if (go) EXPECT_TRUE(go->wait());
    };
    EXPECT_TRUE(corerun_startThread("ending", body, &start));
    EXPECT_TRUE(start.begun.wait());
    if (!go)
        EXPECT_TRUE(support::eventually([&] { return corerunnable_allThreadsGroup::instance()->count() <= before; }));
    return UniqueHandle{start.thread};
}

TEST_F(Threads, ShutdownWaitsForThreadsThatLeftTheGroupUntilTheyHaveEnded) {
    static Signal enough;
    SlowEnd::enough = &enough;
    const UniqueHandle ending = startEndingSlowly(GetTickCount64() + 1000);
    ASSERT_TRUE(ending);
    EXPECT_EQ(corerunnable_shutdownAll(INFINITE), 0u);
    EXPECT_EQ(WaitForSingleObject(ending.get(), 0), WAIT_OBJECT_0) << "the thread was still ending";

    // Within the limit that the caller gives.
    const UniqueHandle stuck = startEndingSlowly(GetTickCount64() + kDeadlineMs);
    ASSERT_TRUE(stuck);
    EXPECT_EQ(corerunnable_shutdownAll(50), 0u);
    EXPECT_EQ(WaitForSingleObject(stuck.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    enough.set();
    EXPECT_EQ(WaitForSingleObject(stuck.get(), kDeadlineMs), WAIT_OBJECT_0);
}

// The limit holds for them all together: each that ends in time leaves the next only what is left of it.
TEST_F(Threads, ShutdownWaitsForThreadsThatLeftTheGroupNoLongerThanItsLimitInAll) {
    static Signal enough;
    SlowEnd::enough = &enough;
    constexpr DWORD kLimitMs = 500;
    constexpr DWORD kApartMs = 450;  // each ends within the limit after the one before
    constexpr DWORD kThreads = 4;
    // All are started first: a thread cannot start while another is ending, as Wine has it. Then they leave the
    // group one by one, in the order in which they end.
    const unsigned before = corerunnable_allThreadsGroup::instance()->count();
    const ULONGLONG begin = GetTickCount64();
    std::vector<Signal> go(kThreads);
    std::vector<UniqueHandle> ending;
    for (DWORD i = 0; i < kThreads; ++i) ending.push_back(startEndingSlowly(begin + (i + 1) * kApartMs, &go[i]));
    ASSERT_TRUE(std::ranges::all_of(ending, [](const UniqueHandle& thread) { return bool{thread}; }));
    for (DWORD i = 0; i < kThreads; ++i) {
        go[i].set();
        const unsigned left = before + kThreads - 1 - i;
        ASSERT_TRUE(support::eventually([&] { return corerunnable_allThreadsGroup::instance()->count() <= left; }));
    }

    const ULONGLONG start = GetTickCount64();
    EXPECT_EQ(corerunnable_shutdownAll(kLimitMs), 0u);
    EXPECT_LT(GetTickCount64() - start, 2 * kLimitMs) << "each of " << kThreads << " waited for up to the whole limit";
    EXPECT_EQ(WaitForSingleObject(ending.back().get(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    enough.set();
    for (const UniqueHandle& thread : ending) EXPECT_EQ(WaitForSingleObject(thread.get(), kDeadlineMs), WAIT_OBJECT_0);
}

TEST_F(Threads, LogHookFillsInTheModuleAndKeepsTheLastError) {
    static Journal<std::wstring> modules;
    corelogExternal = [](const wchar_t* module, corelogger::logLevel, const wchar_t*, va_list) {
        modules.add(module);
        SetLastError(0);
    };
    SetLastError(ERROR_BUSY);
    corelogger::error(L"");
    g_runtimeHooks.defaultLogModule = [] { return L"default"; };
    corelogger::log(L"", corelogger::levelInfo, L"");
    corelogger::log(L"own", corelogger::levelInfo, L"");
    EXPECT_EQ(GetLastError(), DWORD{ERROR_BUSY});

    corelogExternal = nullptr;
    corelogger::trace(L"dropped");
    EXPECT_THAT(modules.entries(), ElementsAre(L"", L"default", L"own"));
}

}  // namespace
