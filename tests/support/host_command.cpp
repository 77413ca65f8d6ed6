/*
 * Runs a command through files in a fresh temporary folder: one holds the command, another a
 * script that runs it under a time limit and saves its output and exit code. The caller polls for
 * the last file that the script makes, then reads the results.
 */
#include "tests/support/host_command.h"

#include "tests/support/files.h"

namespace support {
namespace {

std::string hostPath(const std::wstring& path) {
    const auto convert = reinterpret_cast<char* (*)(const wchar_t*)>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    char* converted = convert(path.c_str());
    const std::string result = converted ? converted : "";
    // Wine allocates the converted path on the process heap and leaves it to the caller to free.
    HeapFree(GetProcessHeap(), 0, converted);
    return result;
}

}  // namespace

// Wine starts a native program but gives no handle to wait on, so the script announces its end with a file.
HostResult runOnHost(const std::wstring& folder, const std::string& command, DWORD ms) {
    const std::wstring scratch = makeTempFolder();
    const std::string at = hostPath(scratch);
    writeFile(scratch + L"\\command", "cd '" + hostPath(folder) + "' || exit\n" + command + "\n");
    // The limit lies above `ms`: 2500 gives 3 seconds, so a command that hangs is stopped soon
    // after the wait is over. The exit code is written under another name and then renamed, so
    // `done` is never seen half written.
    writeFile(scratch + L"\\script", "cd '" + at + "'\ntimeout " + std::to_string(ms / 1000 + 1) +
                                         " sh command </dev/null >output 2>&1\necho $? >code\nmv code done\n");

    std::wstring commandLine = L"sh \"" + widen(at) + L"/script\"";
    STARTUPINFOW startup{.cb = sizeof startup};
    PROCESS_INFORMATION started{};
    if (!CreateProcessW(L"Z:\\bin\\sh", commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &started)) {
        return {-1, "cannot start the shell: error " + std::to_string(GetLastError())};
    }
    const CORE::UniqueHandle process{started.hProcess}, thread{started.hThread};

    const bool ended = eventually([&] { return fileExists(scratch + L"\\done"); }, ms);
    return {ended ? std::stoi(readFile(scratch + L"\\done")) : -1, readFile(scratch + L"\\output")};
}

}  // namespace support
