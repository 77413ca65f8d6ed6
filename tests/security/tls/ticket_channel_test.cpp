// Channels that a ticket opens to another process.
#include "security/tls/ticket_certificate.h"
#include "tests/support/files.h"
#include "tests/support/host_command.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/print_strings.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/tcp_server.h"

namespace CORE {
namespace {

using enum channelErrorTypes;
using support::Channel;
using support::echoes;
using support::mesh;
using support::reach;

// The client side runs in the test itself, and the server's side is judged by its log.
class TicketChannelTest : public support::FrameworkTest {
protected:
    TicketChannelTest() { aimAt(server.port); }

    // The connect call below is given an address but no port, so this value decides whether it
    // reaches the server or a tap in front of it.
    void aimAt(uint16_t port) { registry.setDword(L"Node Manager\\Remote Management Port", port); }

    Channel connect(const wchar_t* ticket) { return connect(ticket, thumbprint.c_str()); }
    Channel connect(const wchar_t* ticket, const wchar_t* expected) {
        return support::closing(mesh().ConnectChannelByTicket(channelTypes::socket, ticket, L"127.0.0.1", nullptr,
                                                              nullptr, expected, &error));
    }

    support::RegistryFixture registry;
    support::TcpServer server;
    const std::wstring thumbprint = support::TcpServer::thumbprint();
    // No test expects this value, so an expected one must have been written by the connect call.
    channelErrorTypes error = outOfResources;
};

TEST_F(TicketChannelTest, ATicketWorksOnceExpiresAndCanBeWithdrawn) {
    server.addTicket("brief", 1);
    server.addTicket("once");
    server.addTicket("withdrawn");
    server.withdrawTicket("withdrawn");
    // Tickets are case-sensitive, and a failed try with the wrong case does not use up the right
    // one.
    EXPECT_FALSE(connect(L"ONCE"));
    EXPECT_TRUE(connect(L"once"));
    EXPECT_EQ(error, noError);

    // "brief" is known to be dead from the server's log, not from a guessed delay.
    ASSERT_TRUE(server.logs("server authentication ticket timed out"));
    for (const wchar_t* ticket : {L"once", L"brief", L"withdrawn", L""}) EXPECT_FALSE(connect(ticket)) << ticket;
    // The five are "ONCE" above and the four of the loop: used, expired, withdrawn and empty.
    EXPECT_EQ(server.count("Authentication ticket error"), 5);
}

TEST_F(TicketChannelTest, AServerWithAnotherThumbprintNeverSeesTheTicket) {
    support::LogCapture log;
    server.addTicket("entry");
    EXPECT_FALSE(connect(L"entry", L""));
    EXPECT_EQ(error, authPackage);
    EXPECT_TRUE(log.has(L"ConnectChannelByTicket called without thumbprint", kError));

    // Only the last digit changes, and it stays a valid hex digit, so the refusal comes from the
    // comparison and not from the format.
    std::wstring wrong = thumbprint;
    wrong.back() = wrong.back() == L'0' ? L'1' : L'0';
    EXPECT_FALSE(connect(L"entry", wrong.c_str()));
    EXPECT_EQ(error, authTicketSsl);
    // A ticket works once, so this success shows that neither refused attempt had handed it to the
    // server.
    EXPECT_TRUE(connect(L"entry"));
}

TEST_F(TicketChannelTest, ATicketOpensItsQueuesUnderEitherThumbprint) {
    PropertyBag properties;
    ASSERT_TRUE(getAuthSSLCertificateProperties(properties));
    for (const wchar_t* algorithm : {L"SHA-1", L"SHA-256"}) {
        // Connecting uses the ticket up, so each algorithm needs it added again.
        server.addTicket("entry");
        const wstr print = properties.getBag(L"RELAYMESHALGORITHMSUPPORTED").get(algorithm);
        const Channel channel = connect(L"entry", wstr{algorithm} + L'|' + print);
        for (const wchar_t* queue : {L"DesktopEcho", L"Open"}) EXPECT_EQ(reach(channel, queue), respType::Ok) << queue;
        // The ticket opens none of these, and the "[local]" prefix does not get round the check.
        for (const wchar_t* queue : {L"Private", L"Vault", L"[local]Private", L"System", L"KeyVault"}) {
            EXPECT_EQ(reach(channel, queue, L"GetAccessTicket"), respType::NotAuthorized) << queue;
        }
    }
}

TEST_F(TicketChannelTest, NothingOnTheWireCanBeReadOrChanged) {
    support::WireTap tap{server.port};
    // From here on the client connects to the tap instead of the server; the constructor had aimed
    // it at the server directly.
    aimAt(tap.port());
    server.addTicket("classified ticket");
    const Channel channel = connect(L"classified ticket");
    ASSERT_TRUE(echoes(channel, L"Open", 5'000'000));
    const std::string_view secret = "classified attachment";
    EXPECT_EQ(support::ask(L"Open", L"classified hint", support::bagOf({{L"item", L"classified value"}}),
                           {.channel = channel.get(), .attachment = {secret.begin(), secret.end()}})
                  .result,
              respType::Ok);

    const std::string heard = tap.heard();
    // Searches bytes, not characters, because wide text may start at an odd offset in the stream.
    const auto holdsWide = [&heard](std::wstring_view text) {
        return heard.find(reinterpret_cast<const char*>(text.data()), 0, text.size() * sizeof(wchar_t)) != heard.npos;
    };
    // The echo sends five million there and back. Without this check a tap that heard nothing
    // would pass the searches below.
    EXPECT_GT(heard.size(), 10'000'000u);
    // The package name does travel in the clear, which proves that the search can find wide text
    // at all.
    EXPECT_TRUE(holdsWide(L"TICKETSSL"));
    EXPECT_FALSE(holdsWide(L"classified"));
    // The attachment is the one secret sent as narrow text; ticket, hint and value are wide.
    EXPECT_EQ(heard.find("classified"), heard.npos);

    // One altered byte makes the server's decryption fail, and that ends the channel instead of
    // just losing a request.
    tap.flipNextByte();
    EXPECT_EQ(reach(channel, L"Open"), respType::ShuttingDown);
    EXPECT_TRUE(server.logs("Authentication function DecryptMessage failed"));
}

TEST_F(TicketChannelTest, OpensslShakesHandsWithTheTestResponderWhenThatIsAllowed) {
    // The fingerprint is printed only if the handshake agreed on an ECDHE cipher; otherwise the
    // output lacks it. openssl writes capitals and the thumbprints are lower case, hence the tr.
    const auto fingerprint = [this] {
        return support::runOnHost(
                   support::makeTempFolder(),
                   "openssl s_client -connect 127.0.0.1:" + std::to_string(server.port) +
                       " >said 2>&1\n"
                       "grep -q 'Cipher is ECDHE' said && openssl x509 -in said -noout -fingerprint -sha1 "
                       "| tr A-F a-f")
            .output;
    };
    // Cuts off the algorithm in front of the bar, which openssl does not print in that form.
    const std::string expected = support::narrow(thumbprint.substr(thumbprint.find(L'|') + 1));
    // The same command has to fail before the setting is made, or its later success would say
    // nothing about the setting.
    EXPECT_THAT(fingerprint(), testing::Not(testing::HasSubstr(expected)));
    registry.set(L"Node Manager\\AllowSSLTest", L"yes");
    // Drops what the refused attempt logged, so that the count of one below belongs to the allowed
    // handshake.
    server.clearLog();
    EXPECT_THAT(fingerprint(), testing::HasSubstr(expected));
    EXPECT_TRUE(server.logs("SSL TEST DONE"));
    EXPECT_EQ(server.count("SSL connection info, protocol: TLSv1.2, cipher: AESGCM"), 1);
}

}  // namespace
}  // namespace CORE
