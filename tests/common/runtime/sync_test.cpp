#include <relaymesh/coreshared.h>
#include <relaymesh/coresync.h>

#include <cstring>
#include <thread>

#include "libs/common/runtime/condition.h"
#include "tests/common/runtime/runtime_test.h"
#include "tests/support/child_process.h"

using namespace CORE;
using support::ChildProcess;
using support::kDeadlineMs;

namespace {

using Sync = RuntimeTest;

bool freeForOthers(coresyncObject& object) {
    bool taken = false;
    std::thread{[&] { taken = coresync{object, true}.lockOwner(); }}.join();
    return taken;
}

template <class Make>
std::pair<DWORD, std::string> failureOf(Make make) {
    try {
        make();
    } catch (const coreException& e) {
        return {e.code(), support::narrow(e.message())};
    }
    return {};
}

TEST_F(Sync, ScopedLockGivesBackEveryHold) {
    corecritsec first{"first"};
    corecritsec second;
    EXPECT_STREQ(first.Name(), "first");
    EXPECT_STREQ(second.Name(), "<no name>");
    {
        coresync lock{first};
        EXPECT_TRUE(lock.trylock());
        lock.unlock();
        EXPECT_FALSE(freeForOthers(first));

        lock.lock(first);
        lock.lock(&second);
        EXPECT_TRUE(freeForOthers(first));
        EXPECT_FALSE(freeForOthers(second));

        lock.unlock();
        lock.unlock();
        EXPECT_FALSE(lock.lockOwner());
        lock.lock();
        lock.lock();
    }
    EXPECT_TRUE(freeForOthers(second));
}

TEST_F(Sync, EventStartsSignalledAndWinsOverTheOtherHandle) {
    coreevent event;
    support::Signal other;
    EXPECT_TRUE(event.trylock());
    EXPECT_FALSE(event.lock(other.handle(), 10));

    other.set();
    EXPECT_FALSE(event.lock(other.handle(), kDeadlineMs));
    event.unlock();
    EXPECT_TRUE(event.lock(other.handle(), kDeadlineMs));

    coreevent manual{nullptr, nullptr, TRUE, true, TRUE};
    EXPECT_TRUE(manual.trylock() && manual.trylock());
    manual.Reset();
    EXPECT_FALSE(manual.lock(1));
}

TEST_F(Sync, ConditionGivesUpAndRegainsEveryHold) {
    corecritsec section;
    Condition condition;
    bool ready = false;

    coresync lock{section};
    lock.lock();
    EXPECT_FALSE(condition.wait(section, 10, [&] { return ready; }));
    const std::jthread other{[&] {
        const coresync held{section};
        ready = true;
        condition.notifyOne();
    }};
    EXPECT_TRUE(condition.wait(section, kDeadlineMs, [&] { return ready; }));
    lock.unlock();
    EXPECT_FALSE(freeForOthers(section));
    lock.unlock();
}

TEST_ROLE(meet) {
    coreevent written{"meet.event", nullptr, FALSE};
    coremutex mutex{"meet.mutex"};
    const coreshared section{"meet.section", 0, true};
    if (!written.existed() || !mutex.existed() || !section.existed()) return 1;

    mutex.lock();
    std::strcpy(static_cast<char*>(section.address()), "from the child");
    written.unlock();
    support::hearParent();
    return 0;
}

TEST_F(Sync, ProcessesMeetOnNamedObjectsAndOutliveAKilledOwner) {
    coreevent written{"meet.event", nullptr, FALSE};
    coremutex mutex{"meet.mutex"};
    const coreshared section{"meet.section", 5000, false};
    EXPECT_FALSE(written.existed() || mutex.existed() || section.existed());
    EXPECT_TRUE(UniqueHandle{OpenEventA(SYNCHRONIZE, FALSE, "Global\\meet.event")});
    EXPECT_FALSE((coreevent{"meet.event", nullptr, FALSE, false}.existed())) << "the session has names of its own";

    auto child = ChildProcess::role("meet");
    ASSERT_TRUE(written.lock(kDeadlineMs));
    EXPECT_STREQ(static_cast<const char*>(section.address()), "from the child");
    EXPECT_FALSE(mutex.trylock());

    child.kill();
    EXPECT_FALSE(mutex.lock(kDeadlineMs)) << "an abandoned mutex reports false";
    EXPECT_FALSE(freeForOthers(mutex)) << "but is owned";
    mutex.unlock();
    EXPECT_TRUE(freeForOthers(mutex));
}

TEST_F(Sync, SectionKeepsTheSizeOfItsCreator) {
    const coreshared first{"sized", 5000, false};
    const coreshared second{"sized", 100'000, false};
    EXPECT_TRUE(second.existed());
    EXPECT_EQ(first.size(), 8192u);
    EXPECT_EQ(second.size(), 8192u);
}

TEST_F(Sync, FailedCreationThrowsTheSystemError) {
    using Failure = std::pair<DWORD, std::string>;
    const coreevent event{"taken.by.event"};
    const coremutex mutex{"taken.by.mutex"};

    EXPECT_EQ(failureOf([] { coreevent{"taken.by.mutex"}; }), Failure(ERROR_INVALID_HANDLE, "Failed to create event"));
    EXPECT_EQ(failureOf([] { coremutex{"taken.by.event"}; }), Failure(ERROR_INVALID_HANDLE, "Failed to create mutex"));
    EXPECT_EQ(failureOf([] { coreshared("taken.by.event", 1, false); }),
              Failure(ERROR_INVALID_HANDLE, R"(failed to create file mapping "Global\taken.by.event")"));
    EXPECT_EQ(failureOf([] { coreshared("absent", 1, true, false); }),
              Failure(ERROR_FILE_NOT_FOUND, R"(failed to open file mapping "absent")"));
}

TEST_ROLE(tearDown) {
    corecritsec section;
    coreevent event{nullptr, nullptr, FALSE};
    std::thread{[&] {
        section.lock();
        g_timersync.lock();
    }}.join();

    {
        const corestatic singleton;
    }
    const coresync lock{section};
    const coresynctimer timerLock;
    event.lock();
    Condition{}.wait(section, INFINITE, [] { return false; });
    return section.trylock() && event.lock(INFINITE) ? 0 : 1;
}

TEST_F(Sync, NothingBlocksAfterTeardownHasBegun) {
    EXPECT_EQ(ChildProcess::role("tearDown").wait(), 0u);
}

}  // namespace
