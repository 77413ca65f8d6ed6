// Stack traces, with the system's own DbgHelp.
#include <relaymesh/crash.h>
#include <relaymesh/data_folder.h>

#include "logging/crash/symbol_path.h"
#include "logging/environment.h"
#include "tests/logging/log_folder.h"
#include "tests/support/log_capture.h"

namespace support {
namespace {

using namespace CORE;
using testing::SizeIs;

using StackTrace = LogFolder;

[[clang::optnone]] void traceFromDepth(int depth) {
    depth == 0 ? LogStackTrace() : traceFromDepth(depth - 1);
}

TEST_F(StackTrace, OwnStackIsLoggedWithSymbolsUpToALimit) {
    LogCapture log;
    traceFromDepth(2);
    EXPECT_THAT(log.dump(),
                hasInOrder({"* StackTrace *", "Program " + narrow(programPath()) + "\nThread 0x", "(stack_trace_test) ",
                            "traceFromDepth [0x", "stack_trace_test.cpp\r\n", "TestBody", "* End StackTrace *"}));
    EXPECT_THAT(linesWith(log.dump(), "traceFromDepth"), SizeIs(3));
    EXPECT_FALSE(log.has(L"", kWarn)) << log.dump();

    log.clear();
    traceFromDepth(1000);
    EXPECT_THAT(linesWith(log.dump(), "] @ "), SizeIs(256));
}

TEST_F(StackTrace, SymbolPathGetsEachEntryOnce) {
    const auto pathAfterTwoCalls = [](const wchar_t* before) {
        SetEnvironmentVariableW(L"_NT_SYMBOL_PATH", before);
        SetSymbolPath();
        SetSymbolPath();
        return std::wstring{environmentVariable(L"_NT_SYMBOL_PATH")};
    };
    const LogCapture log;
    const std::wstring local = L"C:\\WINDOWS\\Symbols;srv*C:\\WINDOWS\\Symbols\\HotFixes";
    const std::wstring library = L';' + std::wstring{wstr::dropLastPath(programPath().c_str())};
    EXPECT_EQ(pathAfterTwoCalls(nullptr), local + library);
    EXPECT_TRUE(log.has(L"SymbolPath = " + local + library + L" (pdb dir exist = 1)", kDebug));
    EXPECT_EQ(pathAfterTwoCalls(L"D:\\mine"), L"D:\\mine;" + local + library);

    createDirectoryPath(path(L"bin\\pdb").c_str());
    registry.set(L"AgentInstallPath", folder);
    registry.set(L"ClientInstallPath", path(L"absent"));
    registry.set(L"SymbolServer", L"\\\\symbols\\store");
    const std::wstring rest = library + L';' + path(L"bin\\pdb");
    EXPECT_EQ(pathAfterTwoCalls(L"D:\\mine"), L"D:\\mine;" + local + L"*\\\\symbols\\store" + rest);
    EXPECT_EQ(pathAfterTwoCalls(L"srv*\\\\SYMBOLS\\store"), L"srv*\\\\SYMBOLS\\store" + rest);
}

}  // namespace
}  // namespace support
