// How a host of the DLL ends.
#include <gmock/gmock.h>

#include "tests/common/runtime/busy_host.h"
#include "tests/support/child_process.h"
#include "tests/support/files.h"

using support::ChildProcess;

namespace {

// Neither 0 nor the 1 that a role gives for a failed load, so seeing it shows that the process
// ended in the way the role chose.
constexpr DWORD kOwnCode = 0x12345;

// The host is never deleted here, because its destructor would wait for threads that sleep for
// ever.
TEST_ROLE(busyProgram) {
    (new BusyHost)->begin();
    if (args.at(0) == L"ExitProcess") ExitProcess(kOwnCode);
    return kOwnCode;
}

TEST_ROLE(busyModule) {
    const HMODULE module = LoadLibraryW(support::besideProgram(L"busy_module.dll").c_str());
    if (!module) return 1;
    // The cast goes through void* because compilers warn about a direct cast between unlike
    // function types.
    reinterpret_cast<void (*)()>(reinterpret_cast<void*>(GetProcAddress(module, "beBusy")))();
    return kOwnCode;
}

TEST(Exit, HostWithBusyThreadsTimersAndWatcherEndsWithItsOwnCode) {
    EXPECT_EQ(ChildProcess::role("busyProgram", {L"return"}).wait(), kOwnCode);
    EXPECT_EQ(ChildProcess::role("busyProgram", {L"ExitProcess"}).wait(), kOwnCode);
    EXPECT_EQ(ChildProcess::role("busyModule").wait(), kOwnCode);
}

TEST_ROLE(unload) {
    // Under another name it is a module of its own, which nothing else keeps loaded.
    const std::wstring copy = support::makeTempFolder() + L"\\second.dll";
    CopyFileW(support::besideProgram(L"relaymesh.dll").c_str(), copy.c_str(), FALSE);
    const HMODULE module = LoadLibraryW(copy.c_str());
    if (!module) return 1;

    if (args.at(0) == L"start") {
        // The export is found by its mangled name, which encodes the parameter types. If the
        // signature changes, this text must change with it, or the lookup gives null and the role
        // returns 2.
        constexpr char kStartThread[] =
            "_ZN4CORE19corerun_startThreadEPKcPFvPvES2_PNS_17corethreadwrapperEPNS_"
            "15corethreadgroupEi";
        const auto start = reinterpret_cast<decltype(&CORE::corerun_startThread)>(
            reinterpret_cast<void*>(GetProcAddress(module, kStartThread)));
        if (!start || !start("stays", [](void*) { Sleep(INFINITE); }, nullptr, CORE::noThreadWrapper(), nullptr, 0)) {
            return 2;
        }
    }
    FreeLibrary(module);
    // GetModuleHandleW adds no reference, so asking does not itself keep the module loaded, and
    // null means that it is really gone.
    support::tellParent(GetModuleHandleW(L"second.dll") ? "pinned" : "unloaded");
    return 0;
}

TEST(Exit, LibraryUnloadsUnlessItHasStartedAThread) {
    for (const auto& [action, outcome] : {std::pair{L"idle", "unloaded"}, std::pair{L"start", "pinned"}}) {
        auto child = ChildProcess::role("unload", {action});
        EXPECT_EQ(child.readLine(), outcome);
        EXPECT_EQ(child.wait(), 0u);
    }
}

}  // namespace
