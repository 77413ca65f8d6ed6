// What a host of the DLL leaves behind when it really crashes, or merely leaves in a hurry.
#include <relaymesh/crash.h>
#include <relaymesh/data_folder.h>
#include <relaymesh/log.h>
#include <relaymesh/log_control.h>

#include <dbghelp.h>

#include "tests/logging/log_folder.h"
#include "tests/support/child_process.h"

namespace support {
namespace {

using namespace CORE;

using Host = LogFolder;

constexpr DWORD kDumpDeadlineMs = 200'000;

[[clang::optnone]] int readThrough(const int* pointer) {
    return *pointer;
}

TEST_ROLE(crash) {
    InstallUnhandledExceptionFilter();
    return readThrough(reinterpret_cast<const int*>(0x40));
}

template <class T>
T readAt(HANDLE file, DWORD offset) {
    T value{};
    OVERLAPPED place{};
    place.Offset = offset;
    DWORD size = 0;
    EXPECT_TRUE(ReadFile(file, &value, sizeof value, &size, &place) && size == sizeof value);
    return value;
}

TEST_F(Host, CrashLeavesAFatalLineWithSymbolsAndOneValidDump) {
    auto child = ChildProcess::role("crash");
    ASSERT_EQ(child.wait(kDumpDeadlineMs), EXCEPTION_ACCESS_VIOLATION);
    EXPECT_THAT(mainLog(),
                hasInOrder({"* Exception StackTrace *", " FATAL ", "[relaymesh] Program " + narrow(programPath()),
                            "attempted to read from address 0x0000000000000040\nStack trace:\n", "readThrough [0x",
                            "crash_evidence_test.cpp\r\n", "role_crash", "* Exception End StackTrace *",
                            "crashdump written ok", "Filter2 done"}));

    const std::wstring dumps = (getDataDirectory(false) + L"\\Dumps").c_str();
    const std::wstring name = L"crash_evidence_test-" + std::to_wstring(child.pid()) + L".dmp";
    ASSERT_THAT(listFolder(dumps), testing::ElementsAre(name));
    const UniqueFile dump{CreateFileW((dumps + L'\\' + name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_DELETE_ON_CLOSE, nullptr)};
    const auto header = readAt<MINIDUMP_HEADER>(dump.get(), 0);
    ASSERT_EQ(std::string_view(reinterpret_cast<const char*>(&header), 4), "MDMP");
    EXPECT_TRUE(header.Flags & MiniDumpWithFullMemory);

    DWORD code = 0;
    for (DWORD i = 0; i < header.NumberOfStreams; ++i) {
        const auto stream =
            readAt<MINIDUMP_DIRECTORY>(dump.get(), header.StreamDirectoryRva + i * sizeof(MINIDUMP_DIRECTORY));
        if (stream.StreamType != ExceptionStream) continue;
        code = readAt<MINIDUMP_EXCEPTION_STREAM>(dump.get(), stream.Location.Rva).ExceptionRecord.ExceptionCode;
    }
    EXPECT_EQ(code, EXCEPTION_ACCESS_VIOLATION);
}

/// The exit then finds every line still queued, and kills the writer where that does no harm: Wine itself can fail when
/// a thread is killed inside a file call.
void parkTheWriter() {
    static Signal* const parked = new Signal;
    SysMessageExternalQueue([](SysMessageType, wstr& line) {
        if (line.find(L"park here") == wstr::npos) return true;
        parked->set();
        return SleepEx(INFINITE, FALSE) == 0;
    });
    SysMessage(kInfo, L"park here");
    if (!parked->wait()) ExitProcess(1);
}

TEST_ROLE(hurry) {
    InstallUnhandledExceptionFilter();
    if (args.at(0) == L"ExitProcess") parkTheWriter();
    for (int line = 0; line < 50; ++line) SysMessage(kInfo, L"hurry %d.", line);
    if (args.at(0) == L"ExitProcess") ExitProcess(7);
    return 7;
}

TEST_F(Host, QueueIsWrittenHoweverItExits) {
    std::vector<std::string> lines;
    for (int line = 0; line < 50; ++line) lines.push_back("hurry " + std::to_string(line) + ".\r\n");
    for (const wchar_t* ending : {L"return", L"ExitProcess"}) {
        useNewFolder();
        ASSERT_EQ(ChildProcess::role("hurry", {ending}).wait(), 7u);
        EXPECT_THAT(mainLog(), hasInOrder(lines)) << narrow(ending);
        EXPECT_THAT(debugLog(), testing::HasSubstr("runtime onexit called")) << narrow(ending);
    }
}

}  // namespace
}  // namespace support
