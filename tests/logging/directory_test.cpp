// Where logs and other data go.
#include <relaymesh/coreportable.h>
#include <relaymesh/corestrvec.h>
#include <relaymesh/data_folder.h>

#include <shlobj.h>

#include <set>

#include "logging/environment.h"
#include "tests/logging/log_folder.h"
#include "tests/logging/logger_process.h"
#include "tests/support/log_capture.h"
#include "wine/stand_in.h"

namespace {

std::set<int> g_unavailableFolders;

BOOL WINAPI specialFolderPath(HWND owner, LPWSTR path, int folder, BOOL create) {
    return !g_unavailableFolders.contains(folder) &&
           RMX_REAL(L"shell32.dll", SHGetSpecialFolderPathW)(owner, path, folder, create);
}

}  // namespace

RMX_REPLACE(SHGetSpecialFolderPathW, specialFolderPath);

namespace support {
namespace {

using namespace CORE;

using LogDirectory = LogFolder;

std::string below(const wchar_t* variable, const std::string& rest) {
    return narrow(environmentVariable(variable)) + rest;
}

TEST_F(LogDirectory, ConfiguredOneIsSharedOrPerUser) {
    const auto account = coreportable::getUserDomainName().split(L'\\');
    const std::string shared = narrow(folder) + '\\';
    const std::string own = shared + narrow(account.at(1)) + '.' + narrow(account.at(0)) + '\\';
    const wchar_t programs[] = L"other\0LISTED\0";
    registry.setRaw(L"Log\\userModeLogPrograms", REG_MULTI_SZ,
                    {reinterpret_cast<const char*>(programs), sizeof programs});

    EXPECT_EQ(LoggerProcess({}, L"qvcl2.exe").run("directory"), shared);
    EXPECT_EQ(LoggerProcess({}, L"Qvcl.exe").run("directory"), own);
    EXPECT_EQ(LoggerProcess({}, L"listed.exe").run("directory"), own);
    EXPECT_EQ(LoggerProcess{{"per-user"}}.run("directory"), own);
}

TEST_F(LogDirectory, WriteTestLeavesNothingAndTakesNothing) {
    writeFile(path(L"TestFile.txt"), "somebody's");
    EXPECT_EQ(LoggerProcess{}.run("directory"), narrow(folder) + '\\');
    EXPECT_THAT(listFolder(folder), testing::ElementsAre(L"TestFile.txt"));
    EXPECT_EQ(readFile(path(L"TestFile.txt")), "somebody's");
}

TEST_F(LogDirectory, UnusableOneGivesWayToTheDataFolder) {
    writeFile(path(L"file"), "");
    RegistryFixture policy{kPolicyKey};
    policy.set(L"Log\\LogFileDirectory", path(L"file\\logs"));
    EXPECT_EQ(LoggerProcess{}.run("directory"), below(L"ProgramData", "\\Ostrel\\Tavisk\\logs\\"));
    const std::string own = LoggerProcess{{"per-user"}}.run("directory");
    EXPECT_EQ(own, below(L"LOCALAPPDATA", "\\Ostrel\\Tavisk\\logs\\"));
    EXPECT_TRUE(fileExists(widen(own)));
}

TEST(DataFolder, FallsBackStepByStep) {
    const LogCapture log;
    g_unavailableFolders = {CSIDL_LOCAL_APPDATA};
    EXPECT_EQ(narrow(getDataDirectory(true)), below(L"ProgramData", "\\Ostrel\\Tavisk"));
    g_unavailableFolders.insert(CSIDL_COMMON_APPDATA);
    EXPECT_EQ(narrow(getDataDirectory(true)), below(L"ProgramFiles", "\\Ostrel\\Ostrel Pelm"));
    EXPECT_FALSE(log.has(L"FAILED"));
    g_unavailableFolders.insert(CSIDL_PROGRAM_FILES);
    EXPECT_STREQ(getDataDirectory(false), L"C:\\Program Files\\Ostrel\\Ostrel Pelm");
    EXPECT_TRUE(log.has(L"SHGetSpecialFolderPath FAILED", kError));
    g_unavailableFolders.clear();
}

TEST(DataFolder, CreationIsTrueExactlyWhenTheDirectoryIsThere) {
    const std::wstring root = makeTempFolder();
    writeFile(root + L"\\file", "");
    const std::pair<const wchar_t*, bool> cases[] = {{L"", true},           {L"\\a\\b\\c", true}, {L"\\d\\e\\", true},
                                                     {L"/f/g", true},       {L"\\file", false},   {L"\\file\\h", false},
                                                     {L"\\bad|name", false}};
    for (const auto& [rest, expected] : cases) {
        EXPECT_EQ(createDirectoryPath((root + rest).c_str()), expected) << narrow(rest);
        EXPECT_TRUE(!expected || fileExists(root + rest)) << narrow(rest);
    }
    EXPECT_FALSE(createDirectoryPath(nullptr));
}

}  // namespace
}  // namespace support
