// A remote session's channel, against a server in another process whose desktop plug-in the tickets' names direct.
#include <relaymesh/corethread.h>
#include <relaymesh/session_client_channel.h>

#include <deque>
#include <mutex>

#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/print_strings.h"
#include "tests/support/tcp_server.h"

namespace CORE {
namespace {

using support::mesh;

/// What the desktop plug-in answers to a ticket.
struct Verdict {
    const wchar_t* ticket;
    bool ok;
    bool pending;
    int sessionId;
    const wchar_t* newTicket;
};

constexpr Verdict kVerdicts[] = {
    {L"early", true, true, -1, L"logon"},  {L"logon", true, false, 7, L"again"},
    {L"again", true, false, 8, nullptr},   {L"doomed", true, true, -1, L"denied"},
    {L"denied", false, false, 9, nullptr}, {L"patient", true, true, -1, L"stall"},
};

bool findTicket(support::Call& call) {
    const wstr ticket = call.request.get(L"ticket", L"");
    if (ticket == L"stall") return mesh().SendMsg(L"Stall", L"", {}) == respType::Ok;
    const Verdict* const verdict =
        std::ranges::find_if(kVerdicts, [&](const Verdict& v) { return ticket == v.ticket; });
    const bool isSecondQuestion = ticket == L"logon" || ticket == L"denied";
    if (verdict == std::end(kVerdicts) || !call.request.getBool(L"acceptPendingTicket", false) ||
        call.request.getBool(L"wait", false) != isSecondQuestion) {
        return false;
    }
    call.response.addBool(L"pending", verdict->pending);
    call.response.addInt(L"SessionId", verdict->sessionId);
    if (verdict->newTicket) {
        mesh().AddServerAuthTicket(verdict->newTicket, nullptr, 0);
        call.response.add(L"newTicket", verdict->newTicket);
    }
    return verdict->ok;
}

TEST_ROLE(desktopServer) {
    return support::serveTcp(args, [] { support::addWorker(L"DesktopManager", findTicket); });
}

/// All that the host is told, in order.
class Journal {
public:
    void add(const std::string& entry) {
        const std::lock_guard held{lock_};
        entries_.push_back(entry);
    }

    /// The next `count` entries, or as many as there are at the deadline.
    std::string take(size_t count) {
        std::string taken;
        const auto takeOne = [&] {
            const std::lock_guard held{lock_};
            if (entries_.empty()) return false;
            taken += (taken.empty() ? "" : ", ") + entries_.front();
            entries_.pop_front();
            return true;
        };
        while (count-- != 0 && support::eventually(takeOne)) continue;
        return taken;
    }

    bool empty() {
        const std::lock_guard held{lock_};
        return entries_.empty();
    }

private:
    std::mutex lock_;
    std::deque<std::string> entries_;
};

std::optional<Journal> g_journal;

class Session final : public SessionClientChannel {
    void notifEx(channelTypes, bool connected, MessageChannel* channel, unsigned long sessionId) override {
        g_journal->add(!channel ? "no channel"
                                : (connected ? "up " : "down ") + std::to_string(static_cast<int>(sessionId)));
    }
};

class SessionChannelTest : public support::FrameworkTest {
protected:
    SessionChannelTest() : FrameworkTest{{.callback = onConnection}} {
        g_journal.emplace();
        thumbprint = support::TcpServer::thumbprint();
    }

    static void onConnection(channelTypes, bool, bool, const wchar_t*, bool connected, MessageChannel*) {
        g_journal->add(connected ? "connected" : "disconnected");
    }

    void connect(const wchar_t* ticket, uint16_t port = 0) {
        session->Connect(L"127.0.0.1", nullptr, nullptr, thumbprint.c_str(), ticket, nullptr, port ? port : server.port,
                         nullptr);
    }

    /// Sooner than any pause between two attempts is over.
    static bool watcherEnds(unsigned threadsWithIt) {
        return support::eventually([&] { return corerunnable_allThreadsGroup::instance()->count() < threadsWithIt; },
                                   12'000);
    }

    support::TcpServer server{"desktopServer"};
    support::LogCapture log;
    std::wstring thumbprint;
    std::optional<Session> session{std::in_place};
};

TEST_F(SessionChannelTest, GoesFromPendingToEstablishedAndReconnectsWithItsNewTicket) {
    EXPECT_EQ(session->getReconnectTicket(), L"");
    server.addTicket("early");
    connect(L"early");
    connect(L"ignored");
    ASSERT_EQ(g_journal->take(3), "up -1, connected, up 7");
    EXPECT_EQ(session->getReconnectTicket(), L"again");

    session->Close();
    ASSERT_EQ(g_journal->take(4), "down 7, disconnected, up 8, connected");
    EXPECT_EQ(session->getReconnectTicket(), L"");

    server.process.kill();
    EXPECT_EQ(g_journal->take(2), "down 8, disconnected");
    EXPECT_TRUE(log.waitFor(L"Remote socket channel failed, no ticket available", kWarn));
}

TEST_F(SessionChannelTest, ARefusedTicketEndsIt) {
    connect(L"forged");
    EXPECT_EQ(g_journal->take(1), "no channel");
    EXPECT_TRUE(log.waitFor(L"Remote socket channel ticket authentication failure", kWarn));
    EXPECT_EQ(server.count("Authentication ticket error"), 1);
}

TEST_F(SessionChannelTest, APendingSessionThatIsDeniedIsTakenBack) {
    server.addTicket("doomed");
    connect(L"doomed");
    EXPECT_EQ(g_journal->take(5), "up -1, connected, down 9, disconnected, no channel");
}

TEST_F(SessionChannelTest, AnUnreachableHostCostsNoTicketAndTheOwnersEndCutsThePauseShort) {
    connect(L"early", support::freePort());
    EXPECT_EQ(g_journal->take(1), "no channel");
    EXPECT_EQ(session->getReconnectTicket(), L"early");
    const unsigned threads = corerunnable_allThreadsGroup::instance()->count();
    session.reset();
    EXPECT_TRUE(watcherEnds(threads));
}

TEST_F(SessionChannelTest, TheOwnersEndClosesTheChannelWithoutANotification) {
    for (const auto& [ticket, begin] : {std::pair{"again", "up 8, connected"}, {"patient", "up -1, connected"}}) {
        session.emplace();
        server.addTicket(ticket);
        connect(wstr::to_wstr(ticket));
        ASSERT_EQ(g_journal->take(2), begin);
        log.clear();
        session.reset();
        EXPECT_EQ(g_journal->take(1), "disconnected");
        EXPECT_TRUE(log.waitFor(L"Closed outgoing Socket channel"));
        EXPECT_TRUE(g_journal->empty());
    }
}

}  // namespace
}  // namespace CORE
