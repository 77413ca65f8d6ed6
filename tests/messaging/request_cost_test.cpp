#include <gmock/gmock.h>

#include <atomic>

#include "tests/support/framework.h"
#include "wine/stand_in.h"

namespace {

std::atomic<int> g_eventsCreated = 0;

HANDLE WINAPI countingCreateEvent(SECURITY_ATTRIBUTES* attributes, BOOL manualReset, BOOL set, const wchar_t* name) {
    ++g_eventsCreated;
    return RMX_REAL(L"kernel32.dll", CreateEventW)(attributes, manualReset, set, name);
}

}  // namespace

RMX_REPLACE(CreateEventW, countingCreateEvent);

namespace CORE {
namespace {

using RequestCost = support::FrameworkTest;

TEST_F(RequestCost, NoEventIsCreatedOnceThePoolIsWarmEvenForItemsThatSend) {
    support::addWorker(L"Back", support::echo, kWorkerSerial);
    support::addWorker(L"Front",
                       [](support::Call& call) { return call.item.SendMsg(L"Back", L"H", {}) == respType::Ok; });
    const int cold = g_eventsCreated;
    ASSERT_EQ(support::mesh().SendMsg(L"Front", L"H", {}), respType::Ok);
    const int warm = g_eventsCreated;
    EXPECT_GT(warm, cold);

    for (int i = 0; i < 200; ++i) ASSERT_EQ(support::mesh().SendMsg(L"Front", L"H", {}), respType::Ok);
    EXPECT_EQ(g_eventsCreated, warm);
}

}  // namespace
}  // namespace CORE
