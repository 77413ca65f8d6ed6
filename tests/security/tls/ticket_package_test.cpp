// "TICKETSSL" and its certificate, without a channel.
#include <relaymesh/auth_client.h>

#include <thread>

#include "security/tls/ticket_certificate.h"
#include "tests/support/files.h"
#include "tests/support/framework.h"
#include "tests/support/host_command.h"
#include "tests/support/log_capture.h"
#include "tests/support/print_strings.h"
#include "tests/support/test_certificates.h"

#include <gmock/gmock.h>

namespace CORE {
namespace {

constexpr wchar_t kStore[] = L"OstrelPelm";

// Both ends live in this process, and the test carries the tokens between them by hand. One pair
// serves repeated handshakes, so initiate has to start afresh even after a failed one.
class TicketPackageTest : public support::FrameworkTest {
protected:
    static PropertyBag thumbprints() {
        PropertyBag properties;
        EXPECT_TRUE(getAuthSSLCertificateProperties(properties));
        return properties.getBag(L"RELAYMESHALGORITHMSUPPORTED");
    }

    // True only if both ends accept. The spec is an algorithm and a thumbprint with a bar between
    // them, and goes to the client alone.
    bool shakeHands(const wchar_t* thumbprintSpec) {
        PropertyBag setup;
        MsgBinary token;
        // The client's initiate yields the first token, which is why the server takes the first
        // turn below.
        if (server.initiate(L"TICKETSSL", setup) != 0 ||
            client.initiate(L"TICKETSSL", setup, &token, nullptr, nullptr, thumbprintSpec) != 0) {
            return false;
        }
        bool done[2] = {};
        for (int turn = 0; !token.empty(); turn ^= 1) {
            // The same buffer is input and output: each end reads the other's token and leaves its
            // answer, and an empty answer ends the exchange.
            if ((turn == 0 ? server : client).consumeToken(token, token, done[turn]) != 0) return false;
        }
        return done[0] && done[1];
    }

    MsgBinary record(std::string_view text) {
        // The copy is needed because wrap turns the buffer into the record, which must not happen
        // to the caller's text.
        MsgBinary bytes{text.data(), text.size(), /*copy=*/true};
        EXPECT_EQ(client.wrap(bytes), 0u);
        return bytes;
    }

    AuthClient client;
    AuthClient server;
    support::LogCapture log;
};

TEST_F(TicketPackageTest, ThreadsThatFindNoCertificateMakeOneBetweenThem) {
    // Without a stored certificate, the first request for the thumbprints has to create one.
    support::deleteStore(kStore);
    wstr seen[4];
    {
        // The threads are joined at the end of this block, so the results are complete before they
        // are compared. Each thread writes its own element and needs no lock.
        std::vector<std::jthread> threads;
        for (wstr& print : seen) threads.emplace_back([&print] { print = thumbprints().get(L"SHA-256"); });
    }
    EXPECT_THAT(seen, testing::Each(seen[0]));
    // Equal thumbprints alone would not show that no second key had been made and thrown away.
    EXPECT_EQ(log.count(L"Successfully generated key pair"), 1u);
    EXPECT_TRUE(shakeHands(L"SHA-256|" + seen[0]));

    const std::vector<UniqueCertificate> stored = support::certificatesIn(kStore);
    ASSERT_EQ(stored.size(), 1u);
    const std::wstring folder = support::makeTempFolder();
    support::writeFile(folder + L"\\der",
                       {reinterpret_cast<char*>(stored[0]->pbCertEncoded), stored[0]->cbCertEncoded});
    // openssl gives a second opinion on the stored bytes. The 315000000 seconds of checkend are
    // about 3645 days, just short of ten years.
    const std::string judged =
        support::runOnHost(folder,
                           "x509='openssl x509 -inform der -in der -noout'\n"
                           "$x509 -text -checkend 315000000; $x509 -fingerprint -sha1 | tr A-F a-f\n"
                           "$x509 -fingerprint -sha256 | tr A-F a-f")
            .output;
    // The equals sign and the line end around each fingerprint make the match cover all of it, not
    // just a part.
    for (const std::string& expected : {std::string{"sha256WithRSAEncryption"},
                                        {"(2048 bit)"},
                                        {"will not expire"},
                                        '=' + support::narrow(thumbprints().get(L"SHA-1").view()) + '\n',
                                        '=' + support::narrow(seen[0].view()) + '\n'}) {
        EXPECT_THAT(judged, testing::HasSubstr(expected));
    }
}

TEST_F(TicketPackageTest, TheClientBelievesOnlyTheThumbprintItWasGiven) {
    const wstr sha1 = thumbprints().get(L"SHA-1");
    const wstr sha256 = thumbprints().get(L"SHA-256");
    std::wstring upper{sha256.view()}, bare{sha1.view()};
    CharUpperW(upper.data());
    std::erase(bare, L':');

    // The algorithm may be written without its hyphen or in lower case, empty fields are skipped,
    // and text after a further bar is ignored. The thumbprint may differ in case but must keep its
    // colons and its length: SHA-1 gives 20 pairs and 19 colons, 59 characters, so left(56) lacks
    // exactly the last byte.
    const std::pair<wstr, bool> cases[] = {
        {L"SHA-1|" + sha1, true},
        {L"sha1||" + sha1 + L"|more", true},
        {wstr{L"SHA256|"} + upper.c_str(), true},
        {L"SHA-256|" + sha1, false},
        {wstr{L"SHA-1|"} + bare.c_str(), false},
        {L"SHA-1|" + sha1.left(56), false},
        {L"SHA-1|" + sha1 + L'\x01', false},
        {L"MD5|" + sha1, false},
        {L"SHA-1|", false},
    };
    for (const auto& [spec, believed] : cases) EXPECT_EQ(shakeHands(spec), believed) << support::narrow(spec.view());
    EXPECT_FALSE(shakeHands(nullptr));
    EXPECT_TRUE(log.has(L"Unexpected certificate thumbprint algorithm 'MD5'.", kError));
}

TEST_F(TicketPackageTest, APacketIsOneRecordAndCountsOnce) {
    PropertyBag setup, before, after;
    ASSERT_EQ(server.initiate(L"TICKETSSL", setup), 0u);
    server.getCapabilities(before);
    ASSERT_TRUE(shakeHands(L"SHA-1|" + thumbprints().get(L"SHA-1")));
    server.getCapabilities(after);
    const auto sizes = [](const PropertyBag& bag) {
        return std::tuple{bag.getInt(L"maxDataChunkSize"), bag.getInt(L"cbHeader"), bag.getInt(L"cbTrailer")};
    };
    EXPECT_EQ(sizes(before), std::tuple(16384, 0, 0));
    // AES-GCM in TLS 1.2 takes 5 bytes of header + 8 of explicit nonce = 13 in front, and a tag of
    // 16 behind. Before the handshake both sizes are zero.
    EXPECT_EQ(sizes(after), std::tuple(16384, 13, 16));

    MsgBinary first = record("first");
    // Kept before unwrap, which decrypts in place and would leave no record to replay.
    MsgBinary replayed{first.data, first.size, /*copy=*/true};
    ASSERT_EQ(server.unwrap(first), 0u);
    EXPECT_EQ(std::string(first.data, first.data + first.size), "first");

    MsgBinary two = record("second");
    const MsgBinary third = record("third");
    // Both records are valid and in order, so the refusal is due to their sharing one packet.
    two.append(third.data, third.size);
    EXPECT_NE(server.unwrap(two), 0u);
    EXPECT_TRUE(log.has(L"both data and extra data", kError));
    // The record's sequence number goes into its tag, so a record that was good as the first does
    // not decrypt later.
    EXPECT_EQ(server.unwrap(replayed), static_cast<unsigned long>(SEC_E_DECRYPT_FAILURE));
}

}  // namespace
}  // namespace CORE
