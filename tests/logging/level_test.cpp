// Which levels are wanted, and how that is changed.
#include <relaymesh/corelogger.h>
#include <relaymesh/log_control.h>

#include <cstdlib>

#include "tests/logging/log_folder.h"
#include "tests/logging/logger_process.h"

// The C runtime's start-up code has claimed these at link time, so they are replaced in the import table.
extern "C" decltype(&malloc) __imp_malloc;
extern "C" decltype(&realloc) __imp_realloc;

namespace support {
namespace {

using namespace CORE;
using testing::HasSubstr;
using testing::Not;

class Levels : public LogFolder {
protected:
    /// Has the fixture put back the values that the children write.
    Levels() {
        registry.remove(L"traceEnabled");
        registry.remove(L"debugEnabled");
    }
};

TEST_F(Levels, FollowTheSettings) {
    const struct {
        std::vector<std::pair<const wchar_t*, const wchar_t*>> settings;
        const char* name;
        const char* lowestWanted;
    } cases[] = {
        {{}, "debug", "1"},
        {{{L"DeveloperMachine", L"true"}, {L"debugEnabled", L"false"}}, "trace", "0"},
        {{{L"traceEnabled", L"1"}, {L"debugEnabled", L"0"}}, "trace", "0"},
        {{{L"debugEnabled", L"off"}, {L"logEnabled", L"off"}}, "normal", "2"},
        {{{L"debugEnabled", L"off"}, {L"logEnabled", L"off"}, {L"eventEnabled", L"off"}}, "normal", "6"},
    };
    for (const auto& [settings, name, lowestWanted] : cases) {
        RegistryFixture policy{kPolicyKey};
        for (const auto& [value, text] : settings) policy.set(value, text);
        LoggerProcess logger;
        EXPECT_EQ(logger.run("lowest-wanted"), "0");
        logger.log(kTrace, "first");
        EXPECT_EQ(logger.run("level"), name);
        EXPECT_EQ(logger.run("lowest-wanted"), lowestWanted);
    }
}

TEST_F(Levels, SetInOneProcessChangeAnother) {
    LoggerProcess follower{{"2 started"}, L"follower.exe"};
    LoggerProcess setter{{"2 started"}};
    // Info, trace, debug is the order that goes wrong when the effective flags decide what to store.
    for (const auto& [given, name] : {std::pair{"whatever", "normal"}, {"TRACE", "trace"}, {"Debug", "debug"}}) {
        setter.run(std::string{"set-level "} + given);
        ASSERT_TRUE(setter.comesToAnswer("level", name));
        ASSERT_TRUE(follower.comesToAnswer("level", name));
        for (LoggerProcess* logger : {&setter, &follower}) logger->run("update");
        follower.log(kDebug, std::string{"debug line at "} + name);
    }
    EXPECT_EQ(LoggerProcess{}.run("level"), "debug");
    setter.run("set-level debug");
    setter.run("set-level");

    EXPECT_THAT(linesWith(mainLog(), "Change of log level"),
                testing::ElementsAre(HasSubstr("from 'debug' to 'info' done by '" + narrow(programPath()) + "'"),
                                     HasSubstr("from 'info' to 'trace'"), HasSubstr("from 'trace' to 'debug'")));
    EXPECT_THAT(debugLog(), hasInOrder({" ********** Debug log file is disabled for follower.exe. **********\r\n",
                                        " ********** Debug log file is enabled for follower.exe. **********\r\n",
                                        "debug line at trace", "debug line at debug"}));
    EXPECT_THAT(debugLog(), Not(HasSubstr("debug line at normal")));
}

TEST_F(Levels, LiteProcessFollowsOnRequestAlsoBeforeItsFirstMessage) {
    LoggerProcess logger{{"lite"}};
    registry.set(L"debugEnabled", L"false");
    logger.run("update");
    EXPECT_EQ(logger.run("level"), "normal");
    EXPECT_THAT(listFolder(folder), testing::IsEmpty());

    logger.log(kInfo, "first");
    registry.set(L"debugEnabled", L"true");
    EXPECT_EQ(logger.run("level"), "normal");
    logger.run("update");
    EXPECT_EQ(logger.run("level"), "debug");
}

constinit thread_local int t_allocations = 0;

template <class... Arguments>
void countCalls(void* (*&import)(Arguments...)) {
    static const auto real = import;
    DWORD protection = 0;
    VirtualProtect(&import, sizeof import, PAGE_READWRITE, &protection);
    import = [](Arguments...arguments) {
        ++t_allocations;
        return real(arguments...);
    };
}

TEST_ROLE(frugal) {
    countCalls(__imp_malloc);
    countCalls(__imp_realloc);
    const auto allocationsAt = [](SysMessageType level, corelogger::logLevel coreLevel) {
        t_allocations = 0;
        SysMessage(level, L"%s", wstr::formatError(ERROR_BUSY));
        corelogger::log(L"module", coreLevel, L"%d", 1);
        return t_allocations;
    };
    if (allocationsAt(kDebug, corelogger::levelDebug) == 0) return -1;
    return allocationsAt(kTrace, corelogger::levelTrace);
}

TEST_F(Levels, DisabledOneAllocatesNothing) {
    EXPECT_EQ(ChildProcess::role("frugal").wait(), 0u);
}

}  // namespace
}  // namespace support
