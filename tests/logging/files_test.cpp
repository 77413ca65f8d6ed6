// The log files: what is in them, and how they are rotated, pruned, closed and held back.
#include <relaymesh/product.h>

#include <sddl.h>

#include <regex>

#include "logging/log_file_names.h"
#include "logging/log_sec_attr.h"
#include "tests/logging/log_folder.h"
#include "tests/logging/logger_process.h"

namespace support {
namespace {

using namespace CORE;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;
using testing::SizeIs;

constexpr size_t kMegabyte = 1 << 20;

MATCHER_P(IsLine, rest, "is a time stamp and " + rest) {
    return std::regex_match(arg,
                            std::regex{R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[-+]\d\d:\d\d) )" + rest + "\r"});
}

class Files : public LogFolder {
protected:
    static std::wstring mainName(int daysAgo) { return mainLogName(L"log", localDate(daysAgo)).c_str(); }

    void create(std::initializer_list<std::wstring> names, size_t size = 1) {
        for (const std::wstring& name : names) writeFile(path(name), std::string(size, '#'));
    }

    bool allClosed() {
        return std::ranges::all_of(listFolder(folder), [&](const std::wstring& name) {
            return bool{
                UniqueFile{CreateFileW(path(name).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr)}};
        });
    }
};

TEST_F(Files, FirstMessageMakesTheDirectoryTheHeadersAndTheStartLine) {
    registry.set(L"Log\\LogFileDirectory", folder + L"/new/deep");
    folder += L"\\new\\deep";
    LoggerProcess logger;
    EXPECT_EQ(logger.run("file-name"), "");
    logger.log(kWarn, "größer");
    logger.run("push a");
    logger.run("push b");
    logger.log(kError, "in context");

    const std::string ids =
        mstr::printf(R"( \(%04X-[0-9A-F]{4}\) <\d+> \[log_files_test\] )", logger.pid() & 0xFFFF).c_str();
    const std::string start = mstr::printf(
                                  "Program 'log_files_test' started, version=, pid=0x%X, buildtype=release, "
                                  R"(usethread=1, closeafterwrite=0, sessionId=\d+)",
                                  logger.pid())
                                  .c_str();
    EXPECT_THAT(linesWith(mainLog()),
                ElementsAre(IsLine("INFO " + ids + "Log for Ostrel Pelm Unknown"),
                            IsLine("INFO " + ids + "hostname=.+"), IsLine("INFO " + ids + start),
                            IsLine("WARN " + ids + "größer"), IsLine("ERROR" + ids + R"(in context \{a; b\})")));
    EXPECT_THAT(debugLog(), hasInOrder({"Log for", "hostname=", "started", "größer\r\n", "in context {a; b}\r\n"}));
    EXPECT_EQ(logger.run("file-name"), narrow(path(mainName(0))));

    const auto names = listFolder(folder);
    ASSERT_THAT(names, SizeIs(2));
    EXPECT_TRUE(std::regex_match(narrow(names[0]), std::regex{R"(debug-\d{4}-\d\d-\d\d-\d{6}\.txt)"}));
}

TEST_F(Files, LevelTextDecidesWhatEntersTheMainLog) {
    LoggerProcess logger{{"0 a trace", "1 a debug", "debug-as NOTE"}};
    EXPECT_THAT(debugLog(), testing::AllOf(hasInOrder({"a debug", "as NOTE"}), Not(HasSubstr("a trace"))));
    EXPECT_THAT(mainLog(), testing::AllOf(HasSubstr("as NOTE"), Not(HasSubstr("a debug"))));
}

TEST_F(Files, EmptiedFileGetsItsHeaderAgainUntilShutdown) {
    LoggerProcess logger{{"2 one", "close"}};
    writeFile(path(mainName(0)), "");
    logger.log(kInfo, "two");
    EXPECT_THAT(linesWith(mainLog()), ElementsAre(HasSubstr("Log for"), HasSubstr("hostname="), HasSubstr("two")));

    logger.run("close");
    logger.run("no-headers");
    writeFile(path(mainName(0)), "");
    logger.log(kInfo, "three");
    EXPECT_THAT(linesWith(mainLog()), ElementsAre(HasSubstr("three")));
}

TEST_F(Files, SweepDeletesOnlyOurOwnOldFiles) {
    const auto foreign = {std::wstring{L"log-1-notes.txt"}, std::wstring{L"log-2001-01-01.txt.zip"},
                          std::wstring{L"log-1999-0x-01.txt"}, std::wstring{L"log-archive.txt"}};
    create(foreign);
    create({mainName(8), mainName(7), mainName(400)});

    for (const wchar_t* keepsAll : {L"0", L"-3", L"2147483647"}) {
        registry.set(L"Log\\MaxDaysKept", keepsAll);
        LoggerProcess{{"2 line"}}.finish();
        EXPECT_TRUE(fileExists(path(mainName(400)))) << narrow(keepsAll);
    }

    registry.remove(L"Log\\MaxDaysKept");
    LoggerProcess{{"2 line"}}.finish();
    std::vector<std::wstring> kept = foreign;
    kept.insert(kept.end(), {mainName(7), mainName(0)});
    EXPECT_THAT(listFolder(folder, L"log-*"), testing::UnorderedElementsAreArray(kept));
}

TEST_F(Files, FullDebugLogIsFollowedByANewOneAndTheOldestGo) {
    registry.set(L"Log\\MaxDebugLogSizeMB", L"1");
    registry.set(L"Log\\MaxDebugLogs", L"3");
    create({L"debug-2001-01-01-000000.txt", L"debug-2002-01-01-000000.txt", L"debug-0000-aa-bb-cccccc.txt"});
    create({L"debug-2003-01-01-000000.txt"}, kMegabyte - 2000);

    LoggerProcess logger{{"1 still fits", "1 " + std::string(2000, 'x'), "1 rolls over"}};
    const auto names = listFolder(folder, L"debug-*");
    ASSERT_THAT(names, ElementsAre(L"debug-0000-aa-bb-cccccc.txt", L"debug-2002-01-01-000000.txt",
                                   L"debug-2003-01-01-000000.txt", testing::_));
    EXPECT_THAT(readFile(path(names[2])).substr(kMegabyte - 2000), HasSubstr("still fits"));
    EXPECT_THAT(linesWith(readFile(path(names[3]))),
                ElementsAre(HasSubstr("Log for"), HasSubstr("hostname="), HasSubstr("rolls over")));
}

TEST_F(Files, PruningSparesTheFileInUseEvenIfTheClockWentBack) {
    registry.set(L"Log\\MaxDebugLogSizeMB", L"1");
    registry.set(L"Log\\MaxDebugLogs", L"1");
    create({L"debug-2999-01-01-000000.txt"}, kMegabyte);
    LoggerProcess logger{{"1 kept"}};
    EXPECT_THAT(listFolder(folder, L"debug-*"), SizeIs(1));
    EXPECT_THAT(debugLog().substr(0, 2000), HasSubstr("kept"));
}

TEST_F(Files, SizeLimitFollowsTheSettingAndTheRole) {
    const struct {
        const wchar_t* limit;
        const wchar_t* serverType;
        size_t files;
    } cases[] = {{L"", L"0", 2}, {L"", L"3", 1}, {L"0", L"0", 1}};
    for (const auto& [limit, serverType, files] : cases) {
        useNewFolder();
        registry.set(L"Log\\MaxDebugLogSizeMB", limit);
        registry.set(L"ServerInstanceType", serverType);
        create({L"debug-2001-01-01-000000.txt"}, 10 * kMegabyte);
        LoggerProcess{{"1 line"}}.finish();
        EXPECT_THAT(listFolder(folder, L"debug-*"), SizeIs(files)) << narrow(limit) << '/' << narrow(serverType);
    }
}

TEST_F(Files, AreClosedWhenIdleOrOnRequestAndOpenAgain) {
    LoggerProcess logger{{"2 one"}};
    EXPECT_FALSE(allClosed());
    logger.run("close");
    EXPECT_TRUE(allClosed());
    logger.run("close-after-write");
    logger.log(kInfo, "two");
    EXPECT_TRUE(allClosed());

    registry.set(L"Log\\InactivityTimeoutSeconds", L"-5");
    LoggerProcess idler{{"2 three"}};
    EXPECT_TRUE(eventually([&] { return allClosed(); }));
    idler.log(kInfo, "four");
    EXPECT_THAT(mainLog(), hasInOrder({"one", "two", "three", "four"}));
}

TEST_F(Files, DiskGuardStopsAllProcessesAnnouncesOnceAndResumes) {
    LoggerProcess first{{"2 before"}};
    LoggerProcess second{{"2 before"}};
    const auto logWithThreshold = [&](const wchar_t* megabytes, const std::string& text) {
        registry.set(L"DiskThresholdForLogAndEventsMB", megabytes);
        for (LoggerProcess* logger : {&first, &second}) {
            logger->run("update");
            logger->log(kError, text);
        }
    };
    const auto flag = [] { return wstr::readRegistry(productRegPath() + L"\\Log\\loggedThresholdReached", L""); };

    logWithThreshold(L"999999999", "held back");
    EXPECT_STREQ(flag(), L"true");
    EXPECT_THAT(linesWith(mainLog(), "threshold for log reached.  No more"),
                ElementsAre(HasSubstr('[' + narrow(programPath()) + ']')));

    logWithThreshold(L"1", "resumed");
    EXPECT_STREQ(flag(), L"false");
    EXPECT_THAT(linesWith(mainLog(), "resumed"), SizeIs(2));

    logWithThreshold(L"999999999", "held back");
    EXPECT_THAT(linesWith(mainLog(), "threshold for log reached"), SizeIs(2));
    EXPECT_THAT(linesWith(mainLog() + debugLog(), "held back"), IsEmpty());
}

TEST_F(Files, StampsFollowTheTimeZone) {
    RegistryFixture zone{L"SYSTEM\\CurrentControlSet\\Control\\TimeZoneInformation"};
    zone.setDword(L"ActiveTimeBias", static_cast<DWORD>(-330));
    LoggerProcess logger{{"2 east"}};
    EXPECT_THAT(linesWith(mainLog(), "east"), ElementsAre(HasSubstr("+05:30 INFO")));

    zone.setDword(L"ActiveTimeBias", 60);
    EXPECT_TRUE(eventually([&] {
        logger.log(kInfo, "west");
        return !linesWith(mainLog(), "-01:00 INFO").empty();
    }));
}

TEST(LogFileAccess, EverybodyWritesButOnlyAdministratorsRead) {
    LogSecAttr access;
    const SECURITY_ATTRIBUTES* attributes = access.attr();
    ASSERT_NE(attributes, nullptr);
    const PSECURITY_DESCRIPTOR descriptor = attributes->lpSecurityDescriptor;
    EXPECT_EQ(access.attr()->lpSecurityDescriptor, descriptor);

    UniqueLocal<char> text;
    ASSERT_TRUE(ConvertSecurityDescriptorToStringSecurityDescriptorA(descriptor, SDDL_REVISION_1,
                                                                     DACL_SECURITY_INFORMATION, text.put(), nullptr));
    EXPECT_STREQ(text.get(), "D:(A;;GW;;;AU)(A;;GWGR;;;SY)(A;;GWGR;;;BA)");
}

}  // namespace
}  // namespace support
