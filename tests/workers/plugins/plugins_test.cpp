// Real plug-in libraries, loaded by Ready and unloaded by Shutdown.
#include "tests/support/plugins.h"

#include <gmock/gmock.h>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/framework.h"
#include "tests/support/log_capture.h"
#include "tests/support/print_strings.h"

namespace CORE {
namespace {

using support::ask;
using support::RunningFramework;

class PluginsTest : public testing::Test {
protected:
    bool isLoaded(const wchar_t* name) const { return GetModuleHandleW(plugins.pathOf(name).c_str()) != nullptr; }

    support::LogCapture log;
    support::Plugins plugins;
};

TEST_F(PluginsTest, LoadByPriorityThenNameButAfterWhatTheyDependOn) {
    plugins.add(L"a", {{L"Priority", L"10"}, {L"DependsOn", L";LATE;;unknown"}});
    plugins.add(L"b", {{L"Priority", L"009"}});
    plugins.add(L"d");
    plugins.add(L"c");
    plugins.add(L"late", {{L"Priority", L"5000"}, {L"DependsOn", L"later"}});
    plugins.add(L"later", {{L"Priority", L"6000"}});
    plugins.add(L"disabled", {{L"enabled", L"false"}});
    plugins.add(L"fileless", {{L"filename", L""}, {L"CriticalService", L"true"}});
    const RunningFramework framework;
    EXPECT_EQ(plugins.takeEvents(), "init b;init later;init late;init a;init c;init d;");
    EXPECT_FALSE(log.has(L"circular"));

    int calls = 0;
    Relaymesh::EnumPlugins(&calls, [](void* count, wstr, HINSTANCE) { return ++*static_cast<int*>(count) < 4; });
    EXPECT_EQ(calls, 4);
}

TEST_F(PluginsTest, ACircleIsReportedAndEachLoadsOnce) {
    plugins.add(L"a", {{L"DependsOn", L"b"}});
    plugins.add(L"b", {{L"DependsOn", L"a"}});
    const RunningFramework framework;
    EXPECT_THAT(plugins.takeEvents(), testing::AnyOf("init a;init b;", "init b;init a;"));
    EXPECT_EQ(log.count(L"Possible circular dependency in plugin order", kError), 1u);
}

TEST_F(PluginsTest, GetTheirParametersAndSurviveARepeatedLoadThatFails) {
    plugins.add(L"a", {{L"params\\colour", L"red"}, {L"params\\more\\size", L"3"}, {L"CriticalService", L"1"}});
    plugins.add(L"b");
    plugins.add(L"b again", {{L"filename", plugins.pathOf(L"b").c_str()}});
    plugins.add(L"b refused", {{L"filename", plugins.pathOf(L"b").c_str()}, {L"params\\refuse", L"1"}});
    const RunningFramework framework;
    EXPECT_EQ(plugins.takeEvents(), "init a;init b;init b;");
    EXPECT_EQ(ask(L"b").bag.get(L"_ServiceName"), L"b refused");

    const PropertyBag seen = ask(L"a").bag;
    EXPECT_EQ(seen.get(L"colour"), L"red");
    EXPECT_EQ(seen.getBag(L"more").getInt(L"size"), 3);
    EXPECT_EQ(seen.get(L"_CriticalService"), L"true");
    EXPECT_EQ(seen.get(L"_RegistryLocation"),
              (L"HKLM\\" + support::kProductKey + L'\\' + plugins.key + L"\\a\\params"));
}

TEST_F(PluginsTest, OneThatFailsLeavesNoWorkerBehindAndStopsTheRestOnlyIfCritical) {
    plugins.add(L"absent", {{L"filename", L"C:\\nowhere\\absent.dll"}});
    plugins.add(L"failing", {{L"params\\everyKind", L"1"}});
    plugins.registry.set(L"Directories\\MsgFileDir", support::makeTempFolder());
    plugins.add(L"plain", {{L"params\\a", L"1"}}, L"plain_plugin.dll");
    plugins.add(L"throwing");
    plugins.add(L"vital", {{L"params\\refuse", L"1"}, {L"CriticalService", L"true"}});
    plugins.add(L"waiting");
    const RunningFramework framework{{.ready = false}};
    EXPECT_FALSE(Relaymesh::Ready());

    EXPECT_EQ(plugins.takeEvents(),
              "init failing;freed failing;exit plain;freed plain;init throwing;init vital;freed vital;");
    for (const wchar_t* queue : {L"failing", L"Stored", L"Flat", L"throwing"})
        EXPECT_EQ(ask(queue).result, respType::NoQueueHandler);
    for (const wchar_t* line : {L"Failed loading plugin: C:\\nowhere", L"PluginInit returned false",
                                L"PluginParams method is not in the plugin", L"Exception in PluginInit",
                                L"Critical service 'vital' failed to load"})
        EXPECT_TRUE(log.has(line, kError)) << line;
}

TEST_F(PluginsTest, ShutdownFreesALibraryOnlyAfterItsItemsHaveEnded) {
    plugins.add(L"a");
    plugins.add(L"resident", {{L"NoUnload", L"true"}});
    {
        const RunningFramework framework;
        const support::Pending kept{L"a", L"Keep"};
        ASSERT_EQ(ask(L"a").result, respType::Ok);
        plugins.takeEvents();
    }
    EXPECT_EQ(plugins.takeEvents(), "exit a;aborted a;freed a;");
    EXPECT_TRUE(isLoaded(L"resident"));

    const RunningFramework again;
    EXPECT_EQ(plugins.takeEvents(), "init a;init resident;");
}

TEST_ROLE(host) {
    const RunningFramework framework;
    return 0;
}

TEST(PluginFolderTest, EveryLibraryInItIsLoadedIfTheSettingSaysSo) {
    support::Plugins plugins{L"host"};
    const std::wstring program = support::copyOfProgram(L"host.exe");
    const std::wstring folder = program.substr(0, program.rfind(L'.')) + L"_plugins\\";
    for (const std::wstring& made : {folder, folder + L"folder.dll"}) CreateDirectoryW(made.c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(support::besideProgram(L"test_plugin.dll").c_str(), (folder + L"found.dll").c_str(), TRUE));

    const auto eventsOfARun = [&] {
        EXPECT_EQ(support::ChildProcess::roleAs(L"host.exe", "host").wait(), 0u);
        return plugins.takeEvents();
    };
    EXPECT_EQ(eventsOfARun(), "");
    plugins.registry.set(plugins.key + L"\\LoadFromRelativePath", L"true");
    EXPECT_EQ(eventsOfARun(), "init found;exit found;freed found;");
}

}  // namespace
}  // namespace CORE
