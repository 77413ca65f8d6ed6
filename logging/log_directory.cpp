// Choosing the directory of the log files.
#include <relaymesh/coreportable.h>
#include <relaymesh/corestrvec.h>
#include <relaymesh/data_folder.h>
#include <relaymesh/log_control.h>
#include <relaymesh/product.h>

#include <algorithm>

#include "libs/common/scope_exit.h"
#include "logging/log_lifecycle.h"
#include "logging/log_switches.h"

namespace CORE {
namespace {

wstr readLogSetting(const wchar_t* name) {
    return wstr::readRegistryPolicyOverride(productRegPath() + name, L"");
}

bool isListedAsUserModeProgram() {
    const wstr program = moduleBaseName();
    return std::ranges::any_of(readLogSetting(L"\\Log\\userModeLogPrograms").split(L'\0'),
                               [&](const wstr& listed) { return listed.equalsi(program); });
}

/// "user.domain"
wstr userFolderName() {
    const wstr account = coreportable::getUserDomainName();
    const corestrvec<wchar_t> parts = account.split(L'\\');
    return parts.size() == 2 ? parts[1] + L'.' + parts[0] : account;
}

/// Writes a file and reads it back. Its name is new, so that it meets neither a user's file nor another process's test.
bool passesWriteTest(const wstr& directory) {
    static constexpr wchar_t kText[] = L"Hello there, this is a log test";
    const wstr path = directory + wstr{}.newGuid() + L"-TestFile.txt";
    const ScopeExit remove{[&] { DeleteFileW(path); }};
    wstr readBack;
    return wstr{kText}.writeFile(path, /*overwrite=*/false) && readBack.readFile(path) && readBack.view() == kText;
}

/// Empty when none is configured, or when it cannot be written to.
wstr configuredDirectory(bool perUser) {
    wstr directory = wstr::path(readLogSetting(L"\\Log\\LogFileDirectory"));
    if (directory.empty()) return {};
    directory.appendPath(L"");
    if (perUser) directory << userFolderName() << L'\\';
    return createDirectoryPath(directory) && passesWriteTest(directory) ? directory : wstr{};
}

}  // namespace

wstr getLoggingDirectory() {
    if (!g_logSwitches.logToUserLocation && isListedAsUserModeProgram()) g_logSwitches.logToUserLocation = true;
    const bool perUser = g_logSwitches.logToUserLocation;

    wstr directory = configuredDirectory(perUser);
    if (directory.empty()) {
        directory = getDataDirectory(perUser) + L"\\logs\\";
        createDirectoryPath(directory);
    }
    return directory;
}

}  // namespace CORE
