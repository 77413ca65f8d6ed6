// What a call of the log becomes, seen through the external queue.
#include <gmock/gmock.h>
#include <relaymesh/corelogger.h>
#include <relaymesh/corethread.h>
#include <relaymesh/log_control.h>
#include <relaymesh/ndc.h>

#include <regex>

#include "libs/common/scope_exit.h"
#include "tests/support/files.h"
#include "tests/support/log_capture.h"

namespace CORE {
namespace {

using support::LogCapture;
using testing::ElementsAre;
using testing::Field;

void logFully(SysMessageType type, const wchar_t* threadName, const wchar_t* levelText, const wchar_t* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    __SysMessage(type, L"alpha", format, arguments, threadName, levelText);
    va_end(arguments);
}

auto hasText(const std::wstring& text) {
    return Field(&support::LogLine::text, text);
}

TEST(LogEntry, LineHasTheExactFormatWithoutTheContext) {
    const LogCapture log;
    DWORD threadId = 0;
    startThread("Wörker 3", [&] {
        threadId = GetCurrentThreadId();
        NDC::push(L"files only");
        logFully(kWarn, nullptr, nullptr, L"disk\nslow\r\n\r\n");
    })->waitForThread();

    const std::wstring line = log.lines(L"disk").at(0).whole;
    const std::string stamp = support::narrow(line.substr(0, line.find(L' ')));
    EXPECT_TRUE(std::regex_match(stamp, std::regex{R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[-+]\d\d:\d\d))"}));
    const wstr rest = wstr::printf(L" WARN  (%04X-%04X) <Wörker 3> [alpha] disk\nslow\r\n",
                                   GetCurrentProcessId() & 0xFFFF, threadId & 0xFFFF);
    EXPECT_EQ(line.substr(stamp.size()), rest.c_str());
}

TEST(LogEntry, NamesComeFromTheCallerOrFromTheDefaults) {
    const LogCapture log;
    logFully(kInfo, L"given", L"AUDIT", L"case 0");
    SysMessage(SysMessageType{7}, L"case 1");

    const auto lines = log.lines(L"case ");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0].whole, testing::HasSubstr(L" AUDIT ("));
    EXPECT_EQ(lines[0].thread, L"given");
    EXPECT_THAT(lines[1].whole, testing::HasSubstr(L" UNKNOWN ("));
    EXPECT_EQ(lines[1].thread, std::to_wstring(GetCurrentThreadId()));
    EXPECT_EQ(lines[1].module, L"log_entry_test");
}

TEST(LogEntry, TakesStringsAsTheyAreAndNeverCuts) {
    const LogCapture log;
    const std::wstring big(100'000, L'x');
    SysMessage(kTrace, L"got %s|%S|%s|%s|%u", wstr{L"wide"}, mstr{"narrow"}, wstr{}, big, 7u);
    EXPECT_THAT(log.lines(L"got "), ElementsAre(hasText(L"got wide|narrow||" + big + L"|7")));
}

TEST(LogEntry, WhatCannotBeFormattedIsLoggedAsItsFormat) {
    LogCapture log;
    SysMessage(kInfo, L"bad pointer %s", reinterpret_cast<const wchar_t*>(16));
    SysMessage(kInfo, L"bad format %1$s %3$s", L"a", L"b", L"c");
    SysMessage(kInfo, L"%s", L"");
    EXPECT_THAT(log.lines({}, kInfo),
                ElementsAre(hasText(L"bad pointer %s<***** VPRINTF EXCEPTION *****>"),
                            hasText(L"bad format %1$s %3$s<***** VPRINTF EXCEPTION *****>"), hasText(L"")));
}

TEST(LogEntry, TranslatorSeesInfoAndAbove) {
    const LogCapture log;
    SysMessageTranslator([](wstr& text, unsigned short language) { return text + L" in " + wstr{int{language}}; });
    const ScopeExit remove{[] { SysMessageTranslator(nullptr); }};
    for (const auto level : {kTrace, kDebug, kInfo, kFatal}) SysMessage(level, L"level %d", level);
    EXPECT_THAT(log.lines(L"level "), ElementsAre(hasText(L"level 0"), hasText(L"level 1"), hasText(L"level 2 in 0"),
                                                  hasText(L"level 5 in 0")));
}

TEST(LogEntry, LeavesTheLastErrorAlone) {
    const LogCapture log;
    SysMessageTranslator([](wstr& text, unsigned short) {
        SetLastError(ERROR_GEN_FAILURE);
        return text;
    });
    const ScopeExit remove{[] { SysMessageTranslator(nullptr); }};
    NDC::push(L"context");
    SetLastError(ERROR_BUSY);
    SysMessage(kError, L"plain");
    core_nt_error_log(L"", "call", STATUS_ACCESS_VIOLATION);
    core_sys_error_log(L"", "call", 0x7654321);
    NDC::remove();
    EXPECT_EQ(GetLastError(), ERROR_BUSY);
}

TEST(LogEntry, CoreLibraryLevelsMapToOurs) {
    const LogCapture log;
    const std::pair<int, SysMessageType> cases[] = {{1, kError}, {2, kInfo}, {3, kDebug}, {4, kTrace}, {7, kFatal}};
    for (const auto& [given, expected] : cases) {
        corelogger::log(L"threads", corelogger::logLevel{given}, L"hook level %d", given);
        EXPECT_THAT(log.lines(L"hook level " + std::to_wstring(given), expected),
                    ElementsAre(Field(&support::LogLine::module, L"threads")));
    }
    corelogger::error(L"no module");
    EXPECT_EQ(log.lines(L"no module").at(0).module, L"log_entry_test");
}

TEST(ErrorLog, NamesTheCallTheErrorAndThePlace) {
    const LogCapture log;
    const std::wstring denied = wstr::formatError(ERROR_ACCESS_DENIED).c_str();
    core_errlog(nullptr, L"x", 3, "a");
    core_errlog(L"KeyVault", g_errlogOutOfMem, 4, "ä");
    core_sys_error_log(L"KeyVault open", "openStore(int)", ERROR_ACCESS_DENIED, 120, "store");
    SetLastError(ERROR_ACCESS_DENIED);
    core_sys_error_log(L"", "", 0, 5, "b");
    core_nt_error_log(L"", "whole", static_cast<long>(0xC0000022), 6, "c");
    core_errlog(L"here", nullptr);
    const std::wstring here = std::to_wstring(__LINE__ - 1);

    EXPECT_THAT(log.lines({}, kError),
                ElementsAre(hasText(L"x, line=3, src=a"), hasText(L"KeyVault OUT-OF-MEM, line=4, src=ä"),
                            hasText(L"KeyVault open openStore err=" + denied + L", line=120, src=store"),
                            hasText(L"err=" + denied + L", line=5, src=b"),
                            hasText(L"whole NTSTATUS=0xC0000022, system error=" + denied + L", line=6, src=c"),
                            hasText(L"here , line=" + here + L", src=entry_test.cpp")));
}

}  // namespace
}  // namespace CORE
