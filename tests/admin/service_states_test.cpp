// Services report their state to the node manager, and others wait for it.
#include "tests/admin/peer.h"

namespace CORE {
namespace {

using namespace support;

constexpr wchar_t kGet[] = L"GetWindowsServiceState";
constexpr wchar_t kSet[] = L"SetWindowsServiceState";
constexpr wchar_t kWait[] = L"WaitForWindowsServiceStateChange";
constexpr wchar_t kKill[] = L"KillWindowsService";

class ServiceStatesTest : public AdminTest {
protected:
    static Answer report(Peer& service, const wchar_t* state, const wchar_t* reason = L"",
                         const wchar_t* name = L"Print") {
        return service.asks(L"System", kSet, {{L"Name", name}, {L"State", state}, {L"StopReason", reason}});
    }

    PropertyBag entry() const { return system(kGet, {{L"Name", L"print"}}).bag; }
    size_t waiters() const { return std::ranges::count(namesIn(entry()), L"waitOnEvent"); }

    /// Returns once the node manager is waiting.
    Pending wait(const wchar_t* waitReady, const wchar_t* stopName = L"") const {
        const size_t before = waiters();
        const Pending pending =
            systemLater(kWait, bagOf({{L"Name", L"Print"}, {L"waitReady", waitReady}, {L"waitStopName", stopName}}));
        EXPECT_TRUE(eventually([&] { return waiters() > before; }));
        return pending;
    }
};

TEST_F(ServiceStatesTest, FollowsAServiceFromBeforeItsStartToItsEnd) {
    EXPECT_THAT(system(kWait, {{L"Name", L"Print"}}), IsOk()) << "it is gone already";
    const Pending ready[] = {wait(L"true"), wait(L"true")};
    EXPECT_EQ(entry().get(L"State"), L"STARTING");

    Peer service;
    EXPECT_THAT(report(service, L"starting"), IsOk());
    EXPECT_EQ(waiters(), 2u);
    EXPECT_THAT(report(service, L"ready"), IsOk());
    for (const Pending& waiter : ready) EXPECT_THAT(waiter.answer(), IsOk());
    EXPECT_EQ(service.asks(L"System", kGet).bag.getBag(L"Print"),
              bagOf({{L"Name", L"Print"}, {L"State", L"ready"}, {L"Pid", wstr{service.process.pid()}}}));

    const Pending gone = wait(L"false");
    EXPECT_THAT(report(service, L"STOPPING", L"SystemShutdown"), IsOk());
    EXPECT_THAT(report(service, L"STOPPING", L"ServiceShutdown"), IsOk());
    EXPECT_EQ(entry().get(L"StopReason"), L"SystemShutdown");
    EXPECT_EQ(waiters(), 1u);
    EXPECT_THAT(service.asks(L"System", kWait, {{L"Name", L"Print"}, {L"waitReady", L"1"}}),
                FailsWith(L"The specified service is stopping"));

    ASSERT_TRUE(service.stop());
    EXPECT_THAT(gone.answer(), IsOk());
    EXPECT_THAT(system(kGet, {{L"Name", L"Print"}}), FailsWith(L"The specified service is not started"));
}

TEST_F(ServiceStatesTest, AWaitThatEndsOtherwiseSaysWhyAndLeavesNothingBehind) {
    EXPECT_THAT(system(kWait, {{L"Name", L"Print"}, {L"waitReady", L"1"}, {L"waitTimeout", L"0"}}),
                FailsWith(L"Wait timeout"));

    const UniqueHandle stop{CreateEventW(nullptr, FALSE, FALSE, L"Global\\StopWaiting")};
    const Pending stopped = wait(L"true", L"StopWaiting");
    SetEvent(stop.get());
    EXPECT_THAT(stopped.answer(), FailsWith(L"Stop wait trigger"));

    wait(L"true").cancel();
    EXPECT_TRUE(eventually([&] { return waiters() == 0; }));

    Peer service;
    report(service, L"STARTING");
    const Pending neverReady = wait(L"true");
    report(service, L"STOPPING", L"ComponentShutdown");
    EXPECT_THAT(neverReady.answer(), FailsWith(L"The specified service is stopping"));

    report(service, L"STARTING");
    const Pending crashed = wait(L"true");
    service.process.kill();
    EXPECT_THAT(crashed.answer(), FailsWith(L"The specified service has stopped"));

    const Pending outlived = wait(L"true");
    EXPECT_TRUE(node.stop());
    EXPECT_NE(outlived.answer().result, respType::Ok);
}

TEST_F(ServiceStatesTest, RefusesWhatItCannotRecordOrDo) {
    EXPECT_THAT(report(node, L"READY", L"", L""), FailsWith(L"Name is mandatory"));
    EXPECT_THAT(report(node, L"RUNNING"), FailsWith(L"Invalid state parameter"));
    EXPECT_THAT(report(node, L"STOPPING", L"Bored"), FailsWith(L"Invalid stopReason parameter"));
    EXPECT_THAT(report(node, L"STOPPING", L"ServiceShutdown"), IsOk());
    EXPECT_EQ(system(kGet).bag.size(), 0u);

    for (const wchar_t* operation : {kWait, kKill}) {
        EXPECT_THAT(system(operation), FailsWith(L"Name is mandatory"));
        EXPECT_THAT(ask(L"System", operation), FailsWith(L"qvnd channel not available"));
    }
    EXPECT_THAT(system(kKill, {{L"Name", L"Print"}}), FailsWith(L"The specified service has stopped"));
    report(node, L"READY");
    EXPECT_THAT(system(kKill, {{L"Name", L"Print"}}), FailsWith(L"The specified service has no Pid specified"));
}

TEST_F(ServiceStatesTest, ANewNodeManagerLearnsTheStatesAndAKillEndsAllServicesOfAProcess) {
    Peer service;
    report(service, L"READY");
    report(service, L"READY", L"", L"Scan");
    node.process.kill();
    node = Peer{nodeOptions};
    channel = connect();
    for (const wchar_t* name : {L"Print", L"Scan"})
        ASSERT_THAT(system(kWait, {{L"Name", name}, {L"waitReady", L"1"}}), IsOk());

    EXPECT_THAT(Peer{}.asks(L"System", kKill, {{L"Name", L"Scan"}}), IsOk());
    EXPECT_EQ(service.process.wait(0), 1u);
    EXPECT_TRUE(eventually([&] { return system(kGet).bag.size() == 0; }));
}

}  // namespace
}  // namespace CORE
