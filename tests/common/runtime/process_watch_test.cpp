#include <relaymesh/coretermservice.h>
#include <relaymesh/ref.h>

#include "tests/common/runtime/runtime_test.h"

using namespace CORE;
using support::eventually;
using testing::ElementsAre;

namespace {

struct Recorder : coretermservice {
    void terminated(unsigned long pid) override { ended.add(pid); }

    Journal<DWORD> ended;
};

struct ProcessWatch : RuntimeTest {
    /// Afterwards no watch thread is left, so nothing more can be reported.
    void stop() {
        service->AddRef();
        service->stop();
        ASSERT_TRUE(eventually([&] { return service->RefCount() == 1; }));
    }

    Ref<Recorder> service = makeRef<Recorder>();
};

/// A process that never runs, which is far cheaper than one that does.
class Dormant {
public:
    Dormant() {
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION started{};
        EXPECT_TRUE(CreateProcessW(support::programPath().c_str(), nullptr, nullptr, nullptr, FALSE, CREATE_SUSPENDED,
                                   nullptr, nullptr, &startup, &started))
            << GetLastError();
        CloseHandle(started.hThread);
        process_.reset(started.hProcess);
    }
    ~Dormant() { end(); }

    void end() const { TerminateProcess(process_.get(), 0); }
    DWORD pid() const { return GetProcessId(process_.get()); }

private:
    UniqueHandle process_;
};

TEST_F(ProcessWatch, SeventyProcessesAreEachReportedOnce) {
    const std::vector<Dormant> children(70);
    std::vector<DWORD> pids;
    for (const Dormant& child : children) {
        EXPECT_EQ(service->RefCount(), pids.empty() ? 1 : pids.size() <= 63 ? 2 : 3) << "63 processes to a thread";
        pids.push_back(child.pid());
        EXPECT_TRUE(service->watch(child.pid()));
    }
    for (const DWORD pid : pids) EXPECT_TRUE(service->watch(pid, OpenProcess(SYNCHRONIZE, FALSE, pid)));
    EXPECT_TRUE(service->ended.entries().empty());

    for (const Dormant& child : children) child.end();
    ASSERT_TRUE(eventually([&] { return service->RefCount() == 1; })) << "threads end with their last process";
    EXPECT_THAT(service->ended.entries(), testing::UnorderedElementsAreArray(pids));

    const Dormant late;
    EXPECT_TRUE(service->watch(late.pid()));
    late.end();
    EXPECT_EQ(service->ended.await(71).back(), late.pid());
}

TEST_F(ProcessWatch, FailedStartLeavesTheProcessUnwatched) {
    const Dormant child;
    {
        const NoNewThreads noThreads;
        EXPECT_FALSE(service->watch(child.pid()));
    }
    EXPECT_EQ(service->RefCount(), 1);
    EXPECT_TRUE(service->watch(child.pid()));
    child.end();
    EXPECT_THAT(service->ended.await(1), ElementsAre(child.pid()));

    EXPECT_FALSE(service->watch(0xFFFFFF0));
    EXPECT_EQ(logged("E coretermservice OpenProcess ERROR="), 1u);
}

TEST_F(ProcessWatch, StoppedServiceReportsNothingAndLeavesAGivenHandleOpen) {
    const Dormant child;
    EXPECT_TRUE(service->watch(child.pid()));
    stop();

    const UniqueHandle handle{OpenProcess(SYNCHRONIZE, FALSE, child.pid())};
    EXPECT_FALSE(service->watch(child.pid(), handle.get()));
    EXPECT_EQ(logged("T coretermservice already stopped."), 1u);
    child.end();
    EXPECT_EQ(WaitForSingleObject(handle.get(), support::kDeadlineMs), WAIT_OBJECT_0);
    EXPECT_TRUE(service->ended.entries().empty());
}

}  // namespace
