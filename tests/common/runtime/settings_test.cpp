#include <relaymesh/corethread.h>
#include <relaymesh/product.h>
#include <relaymesh/sysconfig.h>

#include <functional>
#include <list>
#include <thread>

#include "tests/common/runtime/runtime_test.h"
#include "tests/support/child_process.h"
#include "tests/support/registry_fixture.h"

using namespace CORE;
using support::ChildProcess;
using support::eventually;
using support::RegistryFixture;
using support::Signal;
using testing::ElementsAre;

namespace {

using Defaults = corestrmap<wchar_t>;

wstr keyPath(const std::wstring& subKey) {
    return productRegPath() + L"\\" + subKey.c_str();
}

struct Listener : sysconfig {
    explicit Listener(
        const std::wstring& subKey, const Defaults& defaults = Defaults{L"Level=default"}, bool policy = false,
        std::function<void()> reaction = [] {})
        : reaction(std::move(reaction)) {
        init(keyPath(subKey), defaults, true, policy);
    }
    ~Listener() override { cleanup(); }

    void changed(const wstr& name, const wstr& value) override {
        sysconfig::changed(name, value);
        threads.add(corerunnable_threadName().c_str());
        changes.add(utf8(name + L"=" + value));
        reaction();
    }

    std::function<void()> reaction;
    Journal<std::string> changes;
    Journal<std::string> threads;
};

struct Settings : RuntimeTest {
    ~Settings() override { sysconfig_watch::no_watch(false); }

    RegistryFixture registry;
};

TEST_F(Settings, ValuesAreReadByNameAndParsed) {
    registry.setDword(L"Read\\Number", 10);
    registry.set(L"Read\\Switch", L"On");
    registry.set(L"Read\\Empty", L"");
    sysconfig settings{keyPath(L"Read"), Defaults{L"Number=1", L"Switch=", L"Empty=x", L"Zero=0x0", L"Ten=010"}, false,
                       false};

    EXPECT_EQ(utf8(settings.get(L"NUMBER")), "10");
    EXPECT_EQ(settings.getInt(L"Ten"), 10);
    EXPECT_TRUE(settings.getBool(L"Number") && settings.getBool(L"switch"));
    EXPECT_FALSE(settings.getBool(L"Zero"));
    EXPECT_EQ(utf8(settings.get(L"Empty") + settings.get(L"Unknown")), "");
    settings.cleanup();
    EXPECT_EQ(settings.getInt(L"Number"), 0);
}

TEST_F(Settings, UpdateReportsOnlyWhatDiffers) {
    Listener settings{L"Update", Defaults{L"A=true", L"B=same"}};
    sysconfig_watch::remove(&settings);
    registry.set(L"Update\\A", L"True");
    registry.set(L"Update\\B", L"same");
    settings.update();
    settings.update();
    registry.remove(L"Update\\A");
    settings.reload(false);

    EXPECT_THAT(settings.changes.entries(), ElementsAre("A=True"));
    EXPECT_EQ(utf8(settings.get(L"A")), "true");
}

/// Lines are "plain VALUE" and "policy VALUE"; the value "-" deletes.
TEST_ROLE(edit) {
    RegistryFixture plain;
    RegistryFixture policy{support::kPolicyKey};
    while (const auto line = support::hearParent()) {
        RegistryFixture& place = line->starts_with("plain") ? plain : policy;
        const std::wstring value = support::widen(line->substr(line->find(' ') + 1));
        if (value == L"-") {
            place.remove(args[0]);
        } else {
            place.set(args[0], value);
        }
        support::tellParent("done");
    }
    return 0;
}

struct EditedElsewhere : Settings, testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Watching, EditedElsewhere, testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

TEST_P(EditedElsewhere, EachChangeIsAnnouncedOnce) {
    const bool watching = GetParam();
    const std::wstring key = watching ? L"On\\Not\\There" : L"Off\\Not\\There";
    sysconfig_watch::no_watch(!watching);
    Listener settings{key, Defaults{L"Level=default", L"Other=1"}, true};
    ASSERT_TRUE(settings.watched());
    auto editor = ChildProcess::role("edit", {key + L"\\Level"});

    const std::pair<const char*, const char*> steps[] = {
        {"plain created", "created"}, {"plain set", "set"},   {"policy ruled", "ruled"},
        {"plain hidden", "ruled"},    {"policy -", "hidden"}, {"plain -", "default"},
    };
    for (const auto& [edit, expected] : steps) {
        ASSERT_EQ(editor.ask(edit), "done");
        ASSERT_TRUE(eventually([&] { return utf8(settings.get(L"Level")) == expected; })) << edit;
    }

    EXPECT_THAT(settings.changes.entries(),
                ElementsAre("Level=created", "Level=set", "Level=ruled", "Level=hidden", "Level=default"));
    EXPECT_THAT(settings.threads.entries(),
                testing::Each(watching ? "configWatcher" : std::to_string(GetCurrentThreadId())));
    EXPECT_EQ(logged("E "), 0u);
}

TEST_F(Settings, ObjectsOnOneKeyHearInOrderWhateverTheOthersDo) {
    registry.set(L"Shared\\Unrelated", L"");
    Journal<int> order;
    Listener throws{L"Shared", Defaults{L"Level="}, false, [&] {
                        order.add(1);
                        throw coreException(L"boom");
                    }};
    Listener faults{L"SHARED", Defaults{L"Level="}, false, [&] {
                        order.add(2);
                        accessBadAddress();
                    }};
    Listener nameless{L"shared", Defaults{}, false, [&] { order.add(3); }};
    registry.set(L"Shared\\Level", L"1");

    EXPECT_THAT(order.await(3), ElementsAre(1, 2, 3));
    EXPECT_THAT(nameless.changes.entries(), ElementsAre("="));
    EXPECT_TRUE(eventually([] { return logged("E error in sysconfig: EXCEPTION in changed callback") == 2; }));
    EXPECT_EQ(logged("T sysconfig: add watch of location 'hklm\\software\\ostrel, inc.\\ostrel tavisk\\shared'"), 1u);
}

/// Switches watching off and waits until the watcher's thread has gone.
void stopWatcherThread(RegistryFixture& registry) {
    UniqueHandle thread;
    Listener probe{L"Probe", Defaults{L"Level="}, false,
                   [&] { thread.reset(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId())); }};
    registry.set(L"Probe\\Level", L"1");
    probe.changes.await(1);
    probe.cleanup();
    sysconfig_watch::no_watch(true);
    ASSERT_EQ(WaitForSingleObject(thread.get(), support::kDeadlineMs), WAIT_OBJECT_0);
}

TEST_F(Settings, PollingTellsEveryObjectButNeverUnderASettingsLock) {
    stopWatcherThread(registry);
    registry.set(L"Polled\\Unrelated", L"");
    Listener throws{L"Polled", Defaults{L"Level="}, false, [] { throw coreException(L"boom"); }};
    Listener second{L"Polled"};
    sysconfig unrelated;
    registry.set(L"Polled\\Level", L"1");
    {
        const coresync lock{unrelated.settingsLock()};
        EXPECT_EQ(utf8(second.get(L"Level")), "default");
    }
    EXPECT_THROW(throws.get(L"Level"), coreException);
    EXPECT_THAT(second.changes.entries(), ElementsAre("Level=1"));
}

TEST_F(Settings, WatcherRestartsAfterAFailedStartAndWhileWindingDown) {
    stopWatcherThread(registry);
    Listener settings{L"Restart"};
    {
        const NoNewThreads noThreads;
        sysconfig_watch::no_watch(false);
    }
    for (size_t i = 1; i <= 30; ++i) {
        sysconfig_watch::no_watch(true);
        registry.set(L"Restart\\Level", std::to_wstring(i));
        sysconfig_watch::no_watch(false);
        ASSERT_EQ(settings.changes.await(i).size(), i);
    }
}

TEST_F(Settings, CleanupWaitsForANotificationWhileRegistrationDoesNot) {
    // On a key that is still to be made, the write below would be two changes: the new key, which its parent
    // announces at once, and then the value. A scan between them would find the value only for the later object.
    registry.set(L"Held\\Unrelated", L"");
    Signal entered;
    Signal release;
    Listener held{L"Held", Defaults{L"Level="}, false, [&] {
                      entered.set();
                      EXPECT_TRUE(release.wait());
                  }};
    auto leaves = std::make_unique<Listener>(L"Held", Defaults{L"Level="}, false, [] { ADD_FAILURE() << "removed"; });
    registry.set(L"Held\\Level", L"1");
    ASSERT_TRUE(entered.wait());

    leaves.reset();
    EXPECT_TRUE(Listener{L"Elsewhere"}.watched());
    const std::jthread remover{[&] {
        sysconfig_watch::remove(&held);
        EXPECT_TRUE(release.isSet());
    }};
    Sleep(100);  // for the removal to return too early, if it is going to
    release.set();
}

TEST_F(Settings, ObjectsComeAndGoWhileTheirKeysChange) {
    Listener steady{L"Steady"};
    std::atomic<int> finished = 0;
    std::vector<std::jthread> threads;
    for (const wchar_t* key : {L"Churn0", L"Churn0", L"Churn1"}) {
        threads.emplace_back([&, key] {
            for (int i = 0; i < 100; ++i) EXPECT_TRUE((Listener{key, Defaults{L"Level="}, true}.watched()));
            ++finished;
        });
    }
    for (DWORD i = 0; finished < 3 && i < 1000; ++i) registry.setDword(i % 2 ? L"Churn0\\Level" : L"Churn1\\Level", i);
    threads.clear();

    registry.set(L"Steady\\Level", L"alive");
    EXPECT_THAT(steady.changes.await(1), ElementsAre("Level=alive"));
    EXPECT_EQ(logged("E "), 0u);
}

TEST_F(Settings, SixtyThreeKeysAreTheLimitAndARefusalLeavesNothingBehind) {
    std::list<Listener> listeners;
    while (listeners.emplace_back(L"Limit" + std::to_wstring(listeners.size())).watched()) {
        ASSERT_LE(listeners.size(), 63u);
    }
    EXPECT_EQ(logged("E configWatch: maximum watchers 63 already started"), 1u);
    EXPECT_FALSE(Listener{L"Limit0"}.watched());

    listeners.pop_front();
    EXPECT_FALSE((Listener{L"NeedsTwo", Defaults{L"Level="}, true}.watched()));
    Listener last{L"NeedsOne"};
    registry.set(L"NeedsOne\\Level", L"1");
    EXPECT_THAT(last.changes.await(1), ElementsAre("Level=1"));
}

TEST_F(Settings, UnwatchableKeyStillGivesItsDefaults) {
    sysconfig settings{L"HKLM\\Nowhere\\At all", Defaults{L"Level=7"}, true, false};
    EXPECT_FALSE(settings.watched());
    EXPECT_EQ(settings.getInt(L"Level"), 7);
    EXPECT_EQ(logged("E error in configWatch: cannot open path hklm\\nowhere\\at all, 2 ("), 1u);
}

TEST_ROLE(watchAfterShutdown) {
    const Listener before{L"Shutdown"};
    if (!before.watched() || corerunnable_shutdownAll(support::kDeadlineMs) != 0) return 1;
    return Listener{L"Shutdown"}.watched() ? 2 : 0;
}

TEST_F(Settings, ShutdownEndsTheWatcher) {
    EXPECT_EQ(ChildProcess::role("watchAfterShutdown").wait(), 0u);
}

}  // namespace
