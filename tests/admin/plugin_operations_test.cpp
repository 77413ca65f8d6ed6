// Loading and unloading the plug-ins of a running node manager.
#include "tests/admin/peer.h"
#include "tests/support/plugins.h"

namespace CORE {
namespace {

using namespace support;

/// A base, so that the plug-ins are listed before the node manager starts.
struct Listed {
    Listed() {
        plugins.add(L"a");
        plugins.add(L"neighbour");
        plugins.add(L"resident", {{L"NoUnload", L"true"}});
        plugins.add(L"vital", {{L"CriticalService", L"true"}});
        plugins.add(L"failing", {{L"enabled", L"false"}});
    }

    Plugins plugins{L"qvnd"};
};

class PluginOperationsTest : protected Listed, public AdminTest {
protected:
    PluginOperationsTest() { plugins.takeEvents(); }

    Answer with(const wchar_t* operation, const std::wstring& file) const {
        return system(operation, {{L"FileName", file.c_str()}});
    }
};

TEST_F(PluginOperationsTest, UnloadingSweepsOnlyThatPlugInsWorkersAndLoadingBringsThemBack) {
    EXPECT_EQ(system(L"Plugins").bag.get(L"a"), plugins.pathOf(L"a"));
    EXPECT_EQ(system(L"Diag").bag.getInt(L"PluginCount"), 4);
    EXPECT_THAT(with(L"IsPluginLoaded", plugins.pathOf(L"A")), IsOk());
    EXPECT_EQ(with(L"LoadPlugin", L"a").bag, bagOf({{L"Result", L"Plugin already loaded"}}));

    const Pending kept{L"a", L"Keep", {}, {.channel = channel.get()}};
    ASSERT_EQ(reach(channel, L"a"), respType::Ok);
    std::vector<std::wstring> queues = namesIn(system(L"List").bag);
    EXPECT_THAT(with(L"UnloadPlugin", L"A.dll"), IsOk());
    EXPECT_EQ(plugins.takeEvents(), "exit a;aborted a;freed a;");
    EXPECT_EQ(kept.answer().result, respType::ShuttingDown);
    EXPECT_TRUE(node.logs("Plugin 'a' forgot to remove worker 'a'"));
    std::erase(queues, L"a");
    EXPECT_EQ(namesIn(system(L"List").bag), queues);
    EXPECT_THAT(with(L"IsPluginLoaded", L"a"), IsRefused());

    EXPECT_THAT(with(L"LoadPlugin", L"a.dll"), IsOk());
    EXPECT_THAT(with(L"ReloadPlugin", L"a"), IsOk());
    EXPECT_EQ(plugins.takeEvents(), "init a;exit a;freed a;init a;");
    EXPECT_EQ(reach(channel, L"a"), respType::Ok);
}

TEST_F(PluginOperationsTest, RefusesWhatTheRegistryDoesNotAllow) {
    const struct {
        const wchar_t *operation, *file, *error;
    } cases[] = {
        {L"IsPluginLoaded", L"", L"Missing FileName property"},
        {L"LoadPlugin", L"", L"Missing FileName property"},
        {L"LoadPlugin", L"..\\a.dll", L"Path specification is NOT allowed"},
        {L"UnloadPlugin", L"x/a.dll", L"Path specification is NOT allowed"},
        {L"LoadPlugin", L"kernel32.dll", L"Not allowed to load plugin"},
        {L"LoadPlugin", L".dll", L"Not allowed to load plugin"},
        {L"LoadPlugin", L"failing", L"could not load the file"},
        {L"ReloadPlugin", L"failing", L"FileName not loaded"},
        {L"UnloadPlugin", L"resident", L"FileName not allowed to unload"},
    };
    for (const auto& [operation, file, error] : cases) EXPECT_THAT(with(operation, file), FailsWith(error)) << file;
    EXPECT_EQ(plugins.takeEvents(), "init failing;freed failing;");
}

TEST_F(PluginOperationsTest, TheHostIsAskedToShutDownWhenACriticalOneGoes) {
    EXPECT_THAT(with(L"UnloadPlugin", L"vital"), IsOk());
    EXPECT_TRUE(node.notes("shutdown asked from inside"));
}

}  // namespace
}  // namespace CORE
