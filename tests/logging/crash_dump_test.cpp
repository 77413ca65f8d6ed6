// Dump files and the diagnostic tool, with a DbgHelp whose dumps take no time.
#include <relaymesh/coreportable.h>
#include <relaymesh/crash.h>
#include <relaymesh/data_folder.h>

#include <sddl.h>

#include "tests/logging/log_folder.h"
#include "tests/support/child_process.h"
#include "wine/stand_in.h"

namespace {

/// Wine keeps no access list on a file, so a child tells its parent the one that it asks for.
HANDLE WINAPI createFileAndTell(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES attributes,
                                DWORD disposition, DWORD flags, HANDLE model) {
    CORE::UniqueLocal<char> list;
    if (attributes && std::wstring_view{path}.ends_with(L".dmp") &&
        ConvertSecurityDescriptorToStringSecurityDescriptorA(attributes->lpSecurityDescriptor, SDDL_REVISION_1,
                                                             DACL_SECURITY_INFORMATION, list.put(), nullptr)) {
        support::tellParent(list.get());
    }
    return RMX_REAL(L"kernel32.dll", CreateFileW)(path, access, share, attributes, disposition, flags, model);
}

}  // namespace

RMX_REPLACE(CreateFileW, createFileAndTell);

namespace support {
namespace {

using namespace CORE;

/// Does what it hears, and then waits to be told more.
TEST_ROLE(dumper) {
    while (const auto command = hearParent()) {
        if (command == "dump") MakeCrashDump();
        if (command == "trace") LogStackTrace();
        if (command == "tool") InvokeDiagkit(false);
        if (command == "tool with dump") InvokeDiagkit(true);
        if (command == "fail") SetEnvironmentVariableW(L"FAKE_DUMP_FAILS", L"1");
        if (command == "slow") SetEnvironmentVariableW(L"FAKE_DUMP_MS", L"2000");
        if (command == "lose DbgHelp") SetEnvironmentVariableW(L"FAKE_DBGHELP", L"absent.dll");
        if (command->starts_with("crash ")) {
            InstallUnhandledExceptionFilter();
            GenerateCrash(std::stoi(command->substr(6)));
        }
        tellParent("done");
    }
    return 0;
}

class Dumps : public LogFolder {
protected:
    static std::optional<DWORD> play(ChildProcess& child, std::initializer_list<const char*> commands) {
        for (const char* command : commands) child.writeLine(command);
        child.closeInput();
        return child.wait();
    }

    static std::wstring dumpOf(const ChildProcess& child, const std::wstring& attempt = {},
                               const std::wstring& program = L"crash_dump_test", bool perUser = false) {
        const wstr folder = getDataDirectory(perUser) + L"\\Dumps\\";
        createDirectoryPath(folder);
        return folder.c_str() + program + L'-' + std::to_wstring(child.pid()) + attempt + L".dmp";
    }

    const std::string kFullDump = "type " + std::to_string(0x1826);
};

TEST_F(Dumps, OnePerProcessUnlessTheProcessIsEnded) {
    auto child = ChildProcess::role("dumper");
    EXPECT_EQ(play(child, {"dump", "dump", "crash 7"}), STATUS_STACK_BUFFER_OVERRUN);
    EXPECT_EQ(readFile(dumpOf(child)), kFullDump);
    EXPECT_EQ(readFile(dumpOf(child, L" (2)")), kFullDump + " with exception");
    EXPECT_THAT(mainLog(), hasInOrder({"crashdump written ok, file = " + narrow(dumpOf(child)), "already created",
                                       "GOT STACK OVERFLOW", "crashdump written ok"}));
}

/// The overflowing thread waits minutes for the dump: were that read as milliseconds, a dump that takes two seconds
/// would be cut short.
TEST_F(Dumps, StackOverflowWaitsForADumpThatTakesSeconds) {
    auto child = ChildProcess::role("dumper");
    EXPECT_EQ(play(child, {"slow", "crash 7"}), STATUS_STACK_BUFFER_OVERRUN);
    EXPECT_EQ(readFile(dumpOf(child)), kFullDump + " with exception");
    EXPECT_THAT(mainLog(), hasInOrder({"GOT STACK OVERFLOW", "crashdump written ok"}));
}

TEST_F(Dumps, TenthNameIsOverwrittenAndTheFileIsPrivate) {
    auto child = ChildProcess::roleAs(L"Qvcl.exe", "dumper");
    const auto name = [&](int attempt) {
        return dumpOf(child, attempt == 1 ? L"" : L" (" + std::to_wstring(attempt) + L")", L"Qvcl", true);
    };
    for (int attempt = 1; attempt <= 10; ++attempt) writeFile(name(attempt), "an earlier and longer dump");

    const Unique<TOKEN_USER*, std::free> user{coreportable::getTokenInfoFromProcess(nullptr)};
    const std::string sid = narrow(coreportable::convertSidToStringSid(user->User.Sid));
    EXPECT_EQ(child.ask("dump"), "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;FA;;;" + sid + ")");
    EXPECT_EQ(play(child, {}), 0u);
    EXPECT_EQ(readFile(name(9)), "an earlier and longer dump");
    EXPECT_EQ(readFile(name(10)), kFullDump);
}

TEST_F(Dumps, FailedOneIsCalledAFailure) {
    auto child = ChildProcess::role("dumper");
    EXPECT_EQ(play(child, {"fail", "dump"}), 0u);
    EXPECT_THAT(mainLog(), hasInOrder({"crashdump write failed, error: 112 (", "The MiniDump creation FAILED"}));
}

TEST_F(Dumps, ReportsDoWithoutDbgHelpOrItsFunctions) {
    auto incomplete = ChildProcess::role("dumper");
    EXPECT_EQ(play(incomplete, {"trace", "crash 12"}), EXCEPTION_ACCESS_VIOLATION);
    EXPECT_THAT(debugLog(),
                hasInOrder({"DbgHelp GetProcAddress of 'StackWalk64', error: 127",
                            "Stack trace not available, no DbgHelp.dll loaded",
                            "STACKTRACE NOT AVAILABLE WHEN NO PDB FILES AROUND", " FATAL ",
                            "code 0xC0000005 at address 0x", "(no pdb files found or DbgHelp.dll not loaded)"}));
    EXPECT_EQ(readFile(dumpOf(incomplete)), kFullDump + " with exception");

    auto without = ChildProcess::role("dumper");
    EXPECT_EQ(play(without, {"lose DbgHelp", "dump"}), 0u);
    EXPECT_THAT(mainLog(), hasInOrder({"DbgHelp.dll not found", "The MiniDump creation FAILED"}));
}

/// Under the name of the diagnostic tool this program leaves its arguments, and runs until they have been read.
const bool kIsTheTool = [] {
    if (!programPath().ends_with(L"\\qv_diag.exe")) return false;
    int count = 0;
    wchar_t** arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    std::string all;
    for (int i = 0; i < count; ++i) all += narrow(arguments[i]) + '|';
    const std::wstring note = programPath() + L".txt";
    writeFile(note, all);
    ExitProcess(eventually([&] { return !fileExists(note); }));
}();

TEST_F(Dumps, ToolInAPathWithBlanksGetsItsArgumentsAndIsWaitedFor) {
    const std::wstring program = path(L"My Product\\bin\\my host.exe");
    const std::wstring tool = path(L"My Product\\Diagkit\\qv_diag.exe");
    for (const std::wstring& copy : {program, tool}) {
        createDirectoryPath(wstr::dropLastPath(copy.c_str()));
        ASSERT_TRUE(CopyFileW(programPath().c_str(), copy.c_str(), TRUE));
    }
    ChildProcess child{program, {L"--role=dumper"}};

    const std::wstring note = tool + L".txt";
    for (const auto& [command, options] : {std::pair{"tool", "|-base|"}, {"tool with dump", "|-base|-dumpproc|"}}) {
        child.writeLine(command);
        EXPECT_TRUE(eventually([&] { return readFile(note) == narrow(tool) + options + "my host|"; }))
            << readFile(note);
        EXPECT_EQ(child.readLine(200), std::nullopt);
        EXPECT_TRUE(eventually([&] { return DeleteFileW(note.c_str()) != FALSE; }));
        EXPECT_EQ(child.readLine(), "done");
    }
    EXPECT_FALSE(fileExists(dumpOf(child, L"", L"my host")));
}

TEST_F(Dumps, ProcessDumpsItselfOnRequestWhenThereIsNoTool) {
    auto child = ChildProcess::role("dumper");
    EXPECT_EQ(child.ask("tool"), "done");
    EXPECT_FALSE(fileExists(dumpOf(child)));
    EXPECT_EQ(play(child, {"tool with dump"}), 0u);
    EXPECT_EQ(readFile(dumpOf(child)), kFullDump);
    EXPECT_THAT(linesWith(mainLog(), "No diagkit spawned, CreateProcess error "), testing::SizeIs(2));
}

}  // namespace
}  // namespace support
