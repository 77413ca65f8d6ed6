#include "wine/event_log.h"

#include <relaymesh/event_log.h>

#include "logging/log_file_names.h"
#include "tests/logging/log_folder.h"
#include "tests/logging/logger_process.h"

namespace support {
namespace {

using namespace CORE;
using testing::ElementsAre;
using testing::HasSubstr;

class EventLog : public LogFolder {
protected:
    EventLog() { standin::clearEventLog(); }

    /// "type id text" for each entry since the last call.
    static std::vector<std::string> takeEntries() {
        std::vector<std::string> entries;
        for (const standin::EventLogEntry& entry : standin::eventLogEntries()) {
            EXPECT_EQ(entry.source, L"Ostrel Pelm");
            EXPECT_EQ(entry.category, 9);
            EXPECT_THAT(entry.user, testing::StartsWith(L"S-1-5-21-"));
            EXPECT_EQ(entry.strings.size(), 1u);
            entries.push_back(mstr::printf("%u %X ", entry.type, entry.id).c_str() + narrow(entry.strings.at(0)));
        }
        standin::clearEventLog();
        return entries;
    }
};

TEST_F(EventLog, OverrideSaysWhoseEntriesAreWritten) {
    const std::string fromLog = "4 40000067 warning";
    const std::string forwarded = "4 40000067 event 4";
    const std::pair<const wchar_t*, std::vector<std::string>> cases[] = {
        {L"0", {forwarded}}, {L"1", {fromLog}}, {L"2", {fromLog, forwarded}}};

    LoggerProcess logger{{"3 warning", "event 4"}};
    EXPECT_THAT(takeEntries(), ElementsAre(forwarded));
    for (const auto& [setting, expected] : cases) {
        registry.set(L"eventOverride", setting);
        EXPECT_TRUE(eventually([&] {
            logger.log(kWarn, "warning");
            logger.run("event 4");
            return takeEntries() == expected;
        })) << narrow(setting);
    }
}

TEST_F(EventLog, LevelsAndTypesHaveTheirEntries) {
    registry.set(L"eventOverride", L"2");
    LoggerProcess logger{{"push context", "1 debug", "2 info", "info-from Audit", "info-from audit",
                          "info-from EventLogger", "4 error", "5 fatal", "7 beyond", "5"}};
    EXPECT_THAT(takeEntries(), ElementsAre("4 40000067 from Audit", "4 40000067 from EventLogger", "2 80000068 error",
                                           "1 C0000069 fatal", "1 C0000069 beyond"));

    for (const char* type : {"0", "8", "16", "3"}) logger.run(std::string{"event "} + type);
    EXPECT_THAT(takeEntries(), ElementsAre("0 40000066 event 0", "8 40000067 event 8", "16 80000068 event 16",
                                           "2 80000068 WriteWindowEvent: Bad wType=3, Text=event 3"));

    registry.set(L"eventEnabled", L"false");
    logger.run("update");
    logger.log(kFatal, "files only");
    EXPECT_THAT(takeEntries(), ElementsAre());
}

TEST_F(EventLog, HearsOfAFileThatCannotBeOpened) {
    registry.set(L"eventOverride", L"1");
    const std::wstring obstacle = path(mainLogName(L"log", localDate(0)).c_str());
    CreateDirectoryW(obstacle.c_str(), nullptr);
    LoggerProcess logger{{"lite", "2 blocked"}};
    EXPECT_THAT(takeEntries(),
                testing::Contains(hasInOrder({"2 80000068 Open file error, errno=0x00000000000000",
                                              "\n\nfile = " + narrow(obstacle) + "\n\nMessage = ", "blocked"})));
    EXPECT_THAT(debugLog(), HasSubstr("blocked"));

    RemoveDirectoryW(obstacle.c_str());
    logger.log(kInfo, "free again");
    EXPECT_THAT(mainLog(), HasSubstr("free again"));
}

TEST_F(EventLog, SourceIsRegisteredWithTheProgramAsMessageFile) {
    SysInstallEvents();
    const wstr key = L"HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Ostrel Pelm\\";
    const std::tuple<const wchar_t*, DWORD, std::wstring> values[] = {{L"EventMessageFile", REG_SZ, programPath()},
                                                                      {L"CategoryMessageFile", REG_SZ, programPath()},
                                                                      {L"CategoryCount", REG_DWORD, L"9"},
                                                                      {L"TypesSupported", REG_DWORD, L"7"}};
    for (const auto& [name, type, expected] : values) {
        wstr text;
        EXPECT_EQ(text.readRegistry(key + name, wstr::kAnyType), type);
        EXPECT_EQ(text.c_str(), expected);
    }
}

}  // namespace
}  // namespace support
