#include "security/server_tickets.h"

#include "tests/security/security_fixture.h"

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
