// What Start, Ready and Shutdown ask of the layers above, and in which order.
#include "tests/support/registry_fixture.h"
#include "tests/workers/scripts.h"
#include "workers/framework.h"
#include "workers/hooks.h"

namespace {

using namespace CORE;
using namespace support;

// Every hook that a test cares about is swapped for a lambda that adds one word to a shared
// string, so a whole start or stop is compared as a single line such as "trace tls plugins". A
// hook called twice, left out or called early changes that line.
class StartOrder : public testing::Test {
protected:
    StartOrder() {
        steps().clear();
        pluginsLoad = true;
        // The chained assignment clears the global hooks and binds `hooks` to that same global, so
        // the lambdas below take effect at once.
        WorkerHooks& hooks = g_workerHooks = {};
        hooks.InitAuthPackages = [] { note("packages"); };
        hooks.ClearAuthPackages = [](bool) { note("-packages"); };
        hooks.addTlsPackages = [] { note("tls"); };
        hooks.startSharedMemListeners = [](bool clientServer) { note(clientServer ? "client" : "manager"); };
        hooks.StopSharedMemListenersHook = [] { note("-shared"); };
        hooks.startSocketListener = [](unsigned short port) { note("socket:" + std::to_string(port)); };
        hooks.stopSocketListener = [] { note("-socket"); };
        hooks.startNodeManagerWatcher = [] { note("watcher"); };
        // The comma notes the step first and then yields `pluginsLoad`. The flag is read at the
        // call, so a test may change it until `Ready` runs.
        hooks.Plugins_Install = [] { return note("plugins"), pluginsLoad; };
        // The lookup tells whether the worker "Mine" is still registered at that moment: plugins
        // must exit while it is there and be freed once it is gone. Without such a worker this
        // notes "exit-too-late", which matters only to a test that reads the shutdown steps.
        hooks.exitPlugins = [] { note(framework().workers.named(L"Mine") ? "exit" : "exit-too-late"); };
        hooks.freePlugins = [] { note(framework().workers.named(L"Mine") ? "free-too-soon" : "free"); };
        hooks.registerTraceServer = [] { note("trace"); };
        hooks.StopTermServiceHook = [] { note("-watch"); };
        hooks.KeyVaultStartHook = [] { note("vault"); };
        hooks.KeyVaultShutdown = [] { note("-vault"); };
    }

    ~StartOrder() override {
        // The port 4711 that one test sets must not linger, as the other tests expect no "socket"
        // step.
        mesh().SetListenPort(0);
        g_workerHooks = realHooks_;
    }

    static std::string& steps() {
        // Never deleted, so a hook that fires late in the process still finds a live string.
        static auto* const taken = new std::string;
        return *taken;
    }
    static void note(const std::string& step) { steps() += (steps().empty() ? "" : " ") + step; }
    // Reading also empties the string, so each check sees just the steps since the previous one.
    static std::string takeSteps() { return std::exchange(steps(), {}); }

    static inline bool pluginsLoad = true;

private:
    // Copied as a member initializer, hence before the constructor's body overwrites the global.
    const WorkerHooks realHooks_ = g_workerHooks;
};

TEST_F(StartOrder, ANodeManagerComesUpAndGoesDownInOrder) {
    Relaymesh::Start(Relaymesh::kTargetNodeManager, nullptr, 2);
    EXPECT_EQ(takeSteps(), "vault packages");
    addWorker(L"Mine", echo);
    mesh().SetListenPort(4711);
    EXPECT_TRUE(Relaymesh::Ready());
    // The second `Ready`, like the second `Shutdown` below, must return without repeating a step.
    EXPECT_TRUE(Relaymesh::Ready());
    EXPECT_EQ(takeSteps(), "trace tls manager socket:4711 plugins");
    Relaymesh::Shutdown();
    Relaymesh::Shutdown();
    EXPECT_EQ(takeSteps(), "-shared -socket -watch exit free -vault -packages");
}

TEST_F(StartOrder, FlagsAndNameChooseTheListenersAndWhenTheWatcherStarts) {
    struct Case {
        const wchar_t* name;
        unsigned long flags;
        bool pluginsLoad;
        const char* steps;
    };
    // Where plugins fail to load, a watcher that would follow them is missing ("qvss"). An
    // isolated host whose name goes on after the prefix has its watcher before the plugins, so
    // there it shows even though loading fails.
    const Case kCases[] = {
        {L"plain", 0, true, "trace tls plugins"},
        {L"qvcl", kStartSessionSide | kStartClientServer, true, "trace tls client plugins watcher"},
        {L"both", kStartNodeManager | kStartClientServer, true, "trace tls manager plugins"},
        {L"tool", kStartConnectToClient, true, "trace tls plugins watcher"},
        {L"qvss", kStartSessionSide, false, "trace tls plugins"},
        {L"QVND_isolate_x", kStartIsolatedPluginHost, false, "trace tls watcher plugins"},
        {L"qvnd_isolate_", kStartIsolatedPluginHost, true, "trace tls plugins watcher"},
    };
    for (const Case& test : kCases) {
        const RunningFramework running{{.name = test.name, .flags = test.flags, .ready = false}};
        // Drops the steps noted while this framework started and while the one of the previous
        // round went down.
        takeSteps();
        pluginsLoad = test.pluginsLoad;
        EXPECT_EQ(Relaymesh::Ready(), test.pluginsLoad);
        EXPECT_EQ(takeSteps(), test.steps);
    }
}

TEST_F(StartOrder, OnlyAListenerReadsItsSettings) {
    // Each call runs a framework of its own, which reads the settings afresh; the pair is built
    // before that framework is destroyed.
    const auto settingsOf = [](unsigned long flags) {
        const RunningFramework running{{.flags = flags}};
        return std::pair{framework().maxAuthenticationThreads.load(), framework().optimizeDoubleHops.load()};
    };
    EXPECT_EQ(settingsOf(kStartNodeManager), std::pair(256U, true));
    EXPECT_EQ(settingsOf(0), std::pair(0U, false));

    RegistryFixture settings;
    settings.set(L"Node Manager\\MaxAuthenticationThreads", L"5");
    // The configured 5 comes out as 16, so small values are raised.
    EXPECT_EQ(settingsOf(kStartSocketListener), std::pair(16U, false));

    RegistryFixture policy{kPolicyKey};
    policy.set(L"Node Manager\\MaxAuthenticationThreads", L"040");
    policy.set(L"Node Manager\\optimizeDoubleHops", L"false");
    // The policy's value wins over the 5 that is still set above, and "040" is read as decimal 40,
    // not as octal 32.
    EXPECT_EQ(settingsOf(kStartNodeManager), std::pair(40U, false));
}

}  // namespace
