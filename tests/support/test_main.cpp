// The entry point of every test program: it runs the tests or, started as a child, plays one role.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <io.h>
#include <malloc.h>

#include <cstdio>

#include "libs/common/scope_exit.h"
#include "tests/support/child_process.h"

#ifdef RMX_BUILDING
#include "dll/library.h"
#endif

namespace {

/// Wine's check can take a block that another thread is freeing at that moment for a damaged one. Damage stays, so the
/// heap counts as damaged only when it is found so every time for a while.
constexpr int kHeapChecks = 20;
constexpr DWORD kBetweenHeapChecksMs = 50;

bool heapStaysDamaged() {
    for (int check = 0; check < kHeapChecks; ++check) {
        if (_heapchk() == _HEAPOK) return false;
        Sleep(kBetweenHeapChecksMs);
    }
    return true;
}

/// With Wine's heap checks on, this finds overruns and writes after free in the test that made them.
class HeapCheck : public testing::EmptyTestEventListener {
    void OnTestEnd(const testing::TestInfo&) override { EXPECT_FALSE(heapStaysDamaged()) << "the heap is damaged"; }
};

LONG WINAPI reportCrash(EXCEPTION_POINTERS* crash) {
    const auto* address = static_cast<const char*>(crash->ExceptionRecord->ExceptionAddress);
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, address, &module);
    char path[MAX_PATH] = "";
    GetModuleFileNameA(module, path, MAX_PATH);
    std::fprintf(stderr, "Crash 0x%08lX in %s at offset 0x%llX\n", crash->ExceptionRecord->ExceptionCode, path,
                 address - reinterpret_cast<const char*>(module));
    return EXCEPTION_EXECUTE_HANDLER;
}

int runTests(int argc, char** argv) {
    testing::InitGoogleMock(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(new HeapCheck);
    return RUN_ALL_TESTS();
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
    SetUnhandledExceptionFilter(reportCrash);
#ifdef RMX_BUILDING
    CORE::attachLibrary(GetModuleHandleW(nullptr));
#endif
    const CORE::ScopeExit readersEnd{support::awaitOutputReaders};
    if (const auto exitCode = support::playRequestedRole()) return *exitCode;
    return runTests(argc, argv);
}
