#include <relaymesh/auth_client.h>

#include "tests/security/security_fixture.h"

#include <sspi.h>

namespace CORE {
namespace {

using support::bagOf;

constexpr std::string_view kSecret = "the launch code is 0000";

MsgBinary bufferOf(std::string_view text) {
    return {text.data(), text.size(), /*copy=*/true};
}

std::string textOf(const MsgBinary& buffer) {
    return {buffer.bytes().begin(), buffer.bytes().end()};
}

class AuthClientTest : public SecurityTest {
protected:
    /// Carries the tokens to and fro; the first status other than 0.
    unsigned long exchange(PropertyBag setup = {}, const wchar_t* domain = nullptr, const wchar_t* user = nullptr,
                           const wchar_t* password = nullptr) {
        MsgBinary token;
        if (const auto status = server.initiate(L"SSPI", setup)) return status;
        if (const auto status = client.initiate(L"SSPI", setup, &token, domain, user, password)) return status;

        bool done[2] = {};
        for (tokens = 0; !token.empty(); ++tokens) {
            AuthClient& receiver = tokens % 2 == 0 ? server : client;
            if (const auto status = receiver.consumeToken(token, token, done[tokens % 2])) return status;
        }
        EXPECT_TRUE(done[0] && done[1]);
        return 0;
    }

    AuthClient client;
    AuthClient server;
    int tokens = 0;
};

TEST_F(AuthClientTest, TwoObjectsFinishAnExchangeAndProtectMessagesBothWays) {
    for (const wchar_t* sasl : {L"false", L"true"}) {
        ASSERT_EQ(exchange(bagOf({{L"useSASLMethods", sasl}})), 0u);
        EXPECT_GT(tokens, 2);

        MsgBinary whole = bufferOf(kSecret);
        ASSERT_EQ(client.wrap(whole), 0u);
        EXPECT_THAT(textOf(whole), testing::Not(testing::HasSubstr("launch")));
        ASSERT_EQ(server.unwrap(whole), 0u);
        EXPECT_EQ(textOf(whole), kSecret);

        MsgBinary data = bufferOf(kSecret), header, trailer, plain;
        ASSERT_EQ(server.wrap(data, &header, &trailer), 0u);
        EXPECT_EQ(data.size, kSecret.size());
        MsgBinary packet = bufferOf(textOf(header) + textOf(data) + textOf(trailer));
        ASSERT_EQ(client.unwrap(packet, &plain), 0u);
        EXPECT_EQ(textOf(plain), kSecret);
        EXPECT_FALSE(plain.owned);

        PropertyBag capabilities;
        server.getCapabilities(capabilities);
        EXPECT_EQ(capabilities.getInt(L"cbTrailer"), static_cast<int>(header.size));
        EXPECT_EQ(capabilities.getInt(L"negotiatedAttributes") & 0x1C, 0x1C);
    }
}

TEST_F(AuthClientTest, WithoutConfidentialityMessagesAreOnlySignedAndAChangeShows) {
    ASSERT_EQ(exchange(bagOf({{L"attributesWanted", L"0xC"}, {L"attributesMinimum", L"0xC"}})), 0u);
    MsgBinary packet = bufferOf(kSecret);
    ASSERT_EQ(client.wrap(packet), 0u);
    EXPECT_THAT(textOf(packet), testing::HasSubstr("launch"));

    const support::LogCapture log;
    packet.bytes().back() ^= 1;
    EXPECT_EQ(server.unwrap(packet), static_cast<unsigned long>(SEC_E_MESSAGE_ALTERED));
    EXPECT_TRUE(log.has(L"Authentication function DecryptMessage failed, return value 0x000000008009030F", kWarn))
        << log.dump();
    EXPECT_EQ(server.wrap(packet), 0u) << "the package stays";
}

TEST_F(AuthClientTest, AFailedExchangeGivesThePackagesStatus) {
    const struct {
        PropertyBag setup;
        const wchar_t* password;
        unsigned long status;
        const wchar_t* line;
    } cases[] = {
        {{}, L"wrong", static_cast<unsigned long>(SEC_E_LOGON_DENIED), L"AcceptSecurityContext failed"},
        {bagOf({{L"packageName", L"Absent"}}), kPassword, static_cast<unsigned long>(SEC_E_SECPKG_NOT_FOUND),
         L"AcquireCredentialsHandle failed"},
        {bagOf({{L"neededCapabilities", L"0x40000"}}), kPassword, 119,
         L"Needed authentication capablities (0x40000) are not available in the package Negotiate"},
        {bagOf({{L"attributesWanted", L"0xC"}}), kPassword, 119, L"attributes not available (attr=0xc, required=0x1c)"},
    };
    for (const auto& [setup, password, status, line] : cases) {
        const support::LogCapture log;
        EXPECT_EQ(exchange(setup, kDomain, L"ALICE", password), status) << line;
        EXPECT_TRUE(log.has(line, kWarn)) << log.dump();
        MsgBinary data = bufferOf(kSecret);
        EXPECT_EQ(server.wrap(data), 55u) << "the package is gone";
    }
}

TEST_F(AuthClientTest, AUserTextWithItsDomainIsSplitWithoutBeingWrittenTo) {
    EXPECT_EQ(exchange({}, nullptr, L"CORP\\ALICE", kPassword), 0u);  // The literal lies in read-only memory.
    EXPECT_NE(exchange({}, nullptr, L"ALICE", kPassword), 0u);
}

TEST_F(AuthClientTest, StatusesWithoutAPackageAndWithNone) {
    PropertyBag setup;
    MsgBinary token = bufferOf("stale"), out;
    bool done = false;
    EXPECT_EQ(client.consumeToken(token, out, done), 55u);
    EXPECT_EQ(client.initiate(L"Absent", setup, &token), 55u);

    ASSERT_EQ(client.initiate(L"NONE", setup, &token), 0u);
    EXPECT_TRUE(token.empty());
    EXPECT_EQ(client.consumeToken(token, out, done), 0u);
    EXPECT_TRUE(done);
    EXPECT_EQ(client.unwrap(token), 1u);

    EXPECT_EQ(client.initiate(nullptr, setup, &token), 87u);
    EXPECT_EQ(client.wrap(token), 55u);
}

TEST_F(AuthClientTest, CopiesDriveOnePackageAndEachMayBeDestroyed) {
    ASSERT_EQ(exchange(), 0u);
    MsgBinary data = bufferOf(kSecret);
    {
        AuthClient copy;
        copy = client;
        ASSERT_EQ(copy.wrap(data), 0u);
        ASSERT_EQ(server.unwrap(data), 0u);
    }
    ASSERT_EQ(client.wrap(data), 0u);
    EXPECT_EQ(server.unwrap(data), 0u);
}

}  // namespace
}  // namespace CORE
