// Which failures are reported, and how the process ends.
#include <relaymesh/crash.h>

#include <atomic>
#include <thread>

#include "libs/common/runtime/fault_guard.h"
#include "logging/crash/crash_report.h"
#include "tests/logging/log_folder.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "wine/stand_in.h"

extern "C" NTSYSAPI NTSTATUS NTAPI LdrLockLoaderLock(ULONG flags, ULONG* result, ULONG_PTR* cookie);

namespace {

/// A thread that can make no event, as in a process that has run out of handles.
constinit std::atomic<DWORD> g_eventlessThread = 0;

HANDLE WINAPI createEventUnlessEventless(LPSECURITY_ATTRIBUTES attributes, BOOL manualReset, BOOL signalled,
                                         LPCWSTR name) {
    if (GetCurrentThreadId() == g_eventlessThread) {
        SetLastError(ERROR_NO_SYSTEM_RESOURCES);
        return nullptr;
    }
    return RMX_REAL(L"kernel32.dll", CreateEventW)(attributes, manualReset, signalled, name);
}

}  // namespace

RMX_REPLACE(CreateEventW, createEventUnlessEventless);

namespace support {
namespace {

using namespace CORE;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::SizeIs;

using Crashes = LogFolder;

TEST_ROLE(crash) {
    InstallUnhandledExceptionFilter();
    return GenerateCrash(std::stoi(args.at(0))) ? 0 : -1;
}

struct Kind {
    int kind;
    DWORD exitCode;
    std::vector<std::string> lines;
};

class CrashKinds : public Crashes, public testing::WithParamInterface<Kind> {};

const std::string kDump = "crashdump written ok";

const Kind kKinds[] = {
    {1, 1, {}},
    {2, 2, {"CRASH: call abort", "on abort signal, code=22", "exception code 0x00000002", kDump}},
    {3, 5, {"CRASH: Pure virtual function call", "on pure call exception", "code 0x00000005"}},
    {4, 3, {"CRASH: call terminate", "on terminate handler", "code 0x00000003"}},
    {5, 4, {"CRASH: call unexpected", "on unexpected handler", "code 0x00000004"}},
    {6, 1, {"CRASH: invalid argument", "INVALID ARGUMENT, expression=", "code 0x00000001"}},
    {7, STATUS_STACK_BUFFER_OVERRUN, {"CRASH: generate stack overflow", " FATAL ", "GOT STACK OVERFLOW", kDump}},
    {8, STATUS_STACK_BUFFER_OVERRUN, {"return address", "SECURITY FAILURE type: __report_gsfailure", kDump}},
    {9, STATUS_STACK_BUFFER_OVERRUN, {"CRASH: buffer overrun", "SECURITY FAILURE type: __report_gsfailure", kDump}},
    {10, kHeapCorruption, {"CRASH: double free", "GOT HEAP CORRUPTION (flags=0x1)", "code 0xC0000374", kDump}},
    {11, kHeapCorruption, {"CRASH: call RaiseException", "GOT HEAP CORRUPTION (flags=0x0)", kDump, "Filter2 done"}},
    {12, EXCEPTION_ACCESS_VIOLATION, {"CRASH: access bad pointer", "code 0xC0000005"}},
    {13, 0, {"CRASH: app verifier heap corruption (disabled by default)"}},
    {14, EXCEPTION_INT_DIVIDE_BY_ZERO, {"CRASH: divide with 0", "code 0xC0000094", "UnhandledExceptionFilter2 done"}},
};

TEST_P(CrashKinds, HasItsEffect) {
    const auto& [kind, exitCode, lines] = GetParam();
    EXPECT_EQ(ChildProcess::role("crash", {std::to_wstring(kind)}).wait(), exitCode);
    EXPECT_THAT(mainLog(), hasInOrder(lines));
    EXPECT_THAT(linesWith(mainLog(), kDump), SizeIs(kind == 1 || kind == 13 ? 0 : 1));
}

INSTANTIATE_TEST_SUITE_P(, CrashKinds, testing::ValuesIn(kKinds),
                         [](const auto& info) { return std::to_string(info.param.kind); });

TEST_ROLE(overflowUnderLoaderLock) {
    InstallUnhandledExceptionFilter();
    ULONG_PTR cookie = 0;
    LdrLockLoaderLock(0, nullptr, &cookie);
    return GenerateCrash(7);
}

TEST_F(Crashes, StackOverflowEndsTheProcessEvenIfItCannotBeReported) {
    EXPECT_EQ(ChildProcess::role("overflowUnderLoaderLock").wait(), STATUS_STACK_BUFFER_OVERRUN);
}

/// The dump takes two seconds: were the overflowing thread's wait for the reporter read as milliseconds, or left out,
/// the process would end before the dump is written.
TEST_ROLE(overflowWithoutEvents) {
    SetEnvironmentVariableW(L"FAKE_DUMP_MS", L"2000");
    InstallUnhandledExceptionFilter();
    g_eventlessThread = GetCurrentThreadId();
    return GenerateCrash(7);
}

TEST_F(Crashes, StackOverflowIsReportedThoughTheOverflowingThreadCanMakeNoEvent) {
    EXPECT_EQ(ChildProcess::role("overflowWithoutEvents").wait(), STATUS_STACK_BUFFER_OVERRUN);
    EXPECT_THAT(mainLog(), hasInOrder({"CRASH: generate stack overflow", "GOT STACK OVERFLOW", kDump}));
}

constexpr DWORD kHostFilterExit = 0x600D;

/// A host's own last resort, in place before the library's handlers.
LONG WINAPI hostFilter(EXCEPTION_POINTERS*) {
    ExitProcess(kHostFilterExit);
}

TEST_ROLE(crashUnderHostFilter) {
    SetUnhandledExceptionFilter(hostFilter);
    InstallUnhandledExceptionFilter();
    return GenerateCrash(14);
}

TEST_F(Crashes, HostsOwnFilterStillRunsAfterTheReport) {
    EXPECT_EQ(ChildProcess::role("crashUnderHostFilter").wait(), kHostFilterExit);
    EXPECT_THAT(mainLog(), hasInOrder({"code 0xC0000094", kDump, "UnhandledExceptionFilter2 done"}));
}

/// Raises an exception inside the fault guard.
void raiseCaught(DWORD code, std::initializer_list<ULONG_PTR> parameters = {}) {
    EXPECT_EQ(guardFaults([&] { RaiseException(code, 0, parameters.size(), parameters.begin()); }), code);
}

TEST_F(Crashes, CaughtFaultIsReportedOnlyOnAThreadThatAskedForIt) {
    constexpr DWORD kCode = 0xE0000001;
    const LogCapture log;
    std::thread{[&] {
        InstallUnhandledExceptionFilter();
        raiseCaught(kCode);
        raiseCaught(EXCEPTION_ACCESS_VIOLATION, {1, 16});
        InstallStructuredExceptionHandlingFilter();
        EnableStackTrace(false);
        raiseCaught(kCode);
        LogStackTrace();
        MakeCrashDump();
        InvokeDiagkit(true);
        EXPECT_THAT(log.lines(L"", kInfo), IsEmpty()) << log.dump();

        EnableStackTrace(true);
        raiseCaught(kCode);
    }}.join();
    EXPECT_EQ(log.count(L"encountered a machine exception code 0xE0000001", kFatal), 1u);
}

TEST_F(Crashes, SameCodeIsReportedAgainOnlyAfterAPause) {
    constexpr DWORD kCode = 0xE0000002;
    const LogCapture log;
    std::thread{[&] {
        InstallStructuredExceptionHandlingFilter();
        EXPECT_TRUE(eventually([&] {
            raiseCaught(kCode);
            return log.count(L"code 0xE0000002", kFatal) == 2;
        }));
    }}.join();
    EXPECT_TRUE(log.has(L"Secondary SEH handler exception dropped", kDebug));
    EXPECT_TRUE(log.has(L"A dump is already created for this process instance, skipping...", kInfo));
}

TEST_ROLE(firstChances) {
    const auto say = [](const char* text) {
        raiseCaught(DBG_PRINTEXCEPTION_C, {1, reinterpret_cast<ULONG_PTR>(text)});
    };
    InstallUnhandledExceptionFilter();
    UninstallExceptionFilter();
    raiseCaught(kHeapCorruption);
    InstallUnhandledExceptionFilter();
    say("ordinary debug output");
    say("VERIFIER STOP 0008");
    raiseCaught(EXCEPTION_ACCESS_VIOLATION, {8, 16});
    return 0;
}

TEST_F(Crashes, SomeExceptionsAreReportedBeforeAnyHandlerSeesThem) {
    ASSERT_EQ(ChildProcess::role("firstChances").wait(), 0u);
    EXPECT_THAT(mainLog(),
                AllOf(HasSubstr("GOT DEP ACCESS VIOLATION"), Not(HasSubstr("HEAP")), Not(HasSubstr("VERIFIER"))));

    useNewFolder();
    registry.set(L"dumpOnAppVerifierStop", L"true");
    ASSERT_EQ(ChildProcess::role("firstChances").wait(), 0u);
    EXPECT_THAT(mainLog(),
                hasInOrder({"is on for Application Verifier", "VERIFIER: VERIFIER STOP 0008", "0x40010006"}));
    EXPECT_THAT(mainLog(), Not(HasSubstr("ordinary")));
    EXPECT_THAT(debugLog(), HasSubstr("runtime onexit called"));
}

TEST_F(Crashes, PrivilegeIsSwitchedOrItsFailureLogged) {
    const auto isEnabled = [] {
        PRIVILEGE_SET wanted{.PrivilegeCount = 1};
        LookupPrivilegeValueW(nullptr, L"SeBackupPrivilege", &wanted.Privilege[0].Luid);
        UniqueHandle token;
        OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put());
        BOOL enabled = FALSE;
        return PrivilegeCheck(token.get(), &wanted, &enabled) && enabled;
    };
    const LogCapture log;
    for (const int enable : {1, 0}) {
        EXPECT_EQ(EnablePrivilege(L"SeBackupPrivilege", enable), 1);
        EXPECT_EQ(isEnabled(), enable != 0);
    }
    EXPECT_EQ(EnablePrivilege(L"SeNonsense", 1), 0);
    EXPECT_TRUE(log.has(L"Unable to adjust token privileges for SeNonsense", kError));
}

}  // namespace
}  // namespace support
