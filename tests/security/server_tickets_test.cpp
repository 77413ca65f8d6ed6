#include "security/server_tickets.h"

#include "libs/common/scope_exit.h"
#include "tests/security/security_fixture.h"
#include "wine/stand_in.h"

namespace {

/// How far the clock of Deadline is ahead of the one that the timers go by.
std::atomic<uint64_t> g_clockShift;

ULONGLONG WINAPI shiftedTickCount64() {
    return RMX_REAL(L"kernel32.dll", GetTickCount64)() + g_clockShift;
}

}  // namespace

RMX_REPLACE(GetTickCount64, shiftedTickCount64);

namespace CORE {
namespace {

/// The ticket's value; "-" when it is not pending.
wstr take(const wchar_t* ticket) {
    wstr value;
    return takeServerAuthTicket(ticket, value) ? value : wstr{L"-"};
}

TEST(ServerTickets, EachIsTakenOnceAndOnlyByItsExactText) {
    addServerAuthTicket(L"Ticket", L"first", 0);
    addServerAuthTicket(L"Ticket", L"second", 0xFFFFFFFF);
    addServerAuthTicket(L"Withdrawn", nullptr, 4294968);  // In 32 bits of milliseconds this would be under a second.
    addServerAuthTicket(L"", L"never", 0);

    for (const wchar_t* other : {L"ticket", L"Tick\u200Det", L""}) EXPECT_EQ(take(other), L"-");
    EXPECT_EQ(take(L"Ticket"), L"first");
    EXPECT_EQ(take(L"Ticket"), L"second");
    EXPECT_EQ(take(L"Ticket"), L"-");

    EXPECT_GT(g_serverAuthTickets->pending.at(0)->expiry.remaining(), 4'000'000'000u);
    removeServerAuthTicket(L"Withdrawn");
    EXPECT_EQ(take(L"Withdrawn"), L"-");
}

TEST(ServerTickets, AreNotTakenOnceDueThoughTheirTimerIsLate) {
    addServerAuthTicket(L"Due", L"value", 60);
    addServerAuthTicket(L"Lasting", L"value", 0xFFFFFFFF);
    {
        const ScopeExit restore{[] { g_clockShift = 0; }};
        g_clockShift = 61'000;
        EXPECT_EQ(take(L"Due"), L"-");
        EXPECT_EQ(take(L"Lasting"), L"value");
        ASSERT_EQ(g_serverAuthTickets->pending.size(), 1u) << "its timer has not come";
        removeServerAuthTicket(L"Due");
    }
    EXPECT_EQ(take(L"Due"), L"-") << "withdrawn, though due";
}

TEST(ServerTickets, ExpireAfterTheConfiguredTime) {
    support::RegistryFixture policy{support::kPolicyKey};
    policy.set(L"Authenticate\\TicketTimeoutSeconds", L"1");
    const support::LogCapture log;
    addServerAuthTicket(L"Brief", L"value", 0);
    EXPECT_TRUE(log.waitFor(L"server authentication ticket timed out", kTrace));
    EXPECT_EQ(take(L"Brief"), L"-");
}

}  // namespace
}  // namespace CORE
