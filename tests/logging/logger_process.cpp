#include "tests/logging/logger_process.h"

#include <gtest/gtest.h>
#include <relaymesh/corethread.h>
#include <relaymesh/event_log.h>
#include <relaymesh/log_control.h>
#include <relaymesh/ndc.h>

#include <map>

#include "logging/log_lifecycle.h"
#include "tests/support/files.h"

namespace support {
namespace {

using namespace CORE;

void logAs(const wchar_t* module, const wchar_t* levelText, SysMessageType type, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    __SysMessage(type, module, format, arguments, nullptr, levelText);
    va_end(arguments);
}

/// A command gets its argument, and leaves its answer there.
const std::map<std::string, void (*)(wstr&)> kCommands = {
    {"lite", [](wstr&) { SysMessageLite(); }},
    {"no-syslog", [](wstr&) { SysMessageNoSyslog(); }},
    {"per-user", [](wstr&) { SysMessageLogToUserLocation(true); }},
    {"no-headers", [](wstr&) { suppressLogHeaders(); }},
    {"close-after-write", [](wstr&) { CloseLogFileAfterWrite(); }},
    {"close", [](wstr&) { closeLogFiles(); }},
    {"update", [](wstr&) { SysMessageUpdateConfig(); }},
    {"shut-down", [](wstr& answer) { answer = corerunnable_shutdownAll(kDeadlineMs); }},
    {"push", [](wstr& entry) { NDC::push(entry); }},
    {"info-from", [](wstr& module) { logAs(module, nullptr, kInfo, L"from %s", module.c_str()); }},
    {"debug-as", [](wstr& levelText) { logAs(L"m", levelText, kDebug, L"as %s", levelText.c_str()); }},
    {"event", [](wstr& type) { WriteWindowEvent(type.toInt(), 5, 77, wstr{L"event "} + type); }},
    {"announce", [](wstr& file) { sysmsgLogLoaded(LoadLibraryW(file), true); }},
    {"set-level", [](wstr& level) { setLogLevel(level); }},
    {"level", [](wstr& answer) { answer = getLogLevel(); }},
    {"lowest-wanted",
     [](wstr& answer) {
         int level = kTrace;
         while (level <= kFatal && !isLoggingAtLevel(SysMessageType{level})) ++level;
         answer = level;
     }},
    {"file-name", [](wstr& answer) { answer = SysMessageGetLoggingFileName(); }},
    {"directory", [](wstr& answer) { answer = getLoggingDirectory(); }},
};

TEST_ROLE(logger) {
    while (const auto line = hearParent()) {
        const std::string word = line->substr(0, line->find(' '));
        wstr text = wstr{widen(*line)}.substr(word.size() + 1);
        if (std::isdigit(word[0])) {
            SysMessage(SysMessageType{std::stoi(word)}, L"%s", text);
            text.clear();
        } else {
            kCommands.at(word)(text);
        }
        flushLog();
        tellParent(narrow(text));
    }
    return 0;
}

}  // namespace

LoggerProcess::LoggerProcess(const std::vector<std::string>& commands, const std::wstring& fileName)
    : ChildProcess{fileName.empty() ? role("logger") : roleAs(fileName, "logger")} {
    for (const std::string& command : commands) run(command);
}

std::string LoggerProcess::run(const std::string& command) {
    const auto answer = ask(command);
    EXPECT_TRUE(answer) << "no answer to " << command;
    return answer.value_or("");
}

bool LoggerProcess::comesToAnswer(const std::string& command, const std::string& answer) {
    return eventually([&] { return ask(command) == answer; });
}

void LoggerProcess::finish() {
    closeInput();
    EXPECT_EQ(wait(), 0u);
}

}  // namespace support
