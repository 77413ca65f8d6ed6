// Channels that a certificate opens to one worker of another process.
#include "tests/support/log_capture.h"
#include "tests/support/loopback.h"
#include "tests/support/print_strings.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/tcp_server.h"
#include "tests/support/test_certificates.h"
#include "wine/stand_in.h"

namespace {

/// A process will not show a certificate that it knows to be out of date, so one side is made not to know.
std::atomic<bool> g_ignoreDates;

LONG WINAPI verifyDates(FILETIME* now, CERT_INFO* certificate) {
    return g_ignoreDates ? 0 : RMX_REAL(L"crypt32.dll", CertVerifyTimeValidity)(now, certificate);
}

}  // namespace

RMX_REPLACE(CertVerifyTimeValidity, verifyDates);

namespace CORE {
namespace {

constexpr wchar_t kImpostorStore[] = L"Impostor";

/// Tells the log what it heard, and answers whom it heard it from.
class Listener final : public WorkItem {
    bool MessageHandler(wstr& /*hint*/, PropertyBag& request, PropertyBag& response) override {
        SysMessage(kInfo, L"Listener heard '%s'", request.get(L"secret", L""));
        response.set(L"user", msgUserDomainName());
        return true;
    }
};

/// Listens where a client expects its server, and shows a certificate of its own.
TEST_ROLE(impostor) {
    return support::serveTcp(args, [] {
        support::mesh().RemoveWorker(L"Vault");
        support::mesh().AddWorkerCertSsl([](void*) -> WorkItem* { return new Listener; }, nullptr, L"Vault", L"",
                                         support::bagOf({{L"storeName", kImpostorStore}}), false);
    });
}

}  // namespace
}  // namespace CORE

namespace CORE {
namespace {

using enum channelErrorTypes;
using support::Channel;
using support::echoes;
using support::reach;
using support::TestCertificate;

constexpr wchar_t kServerStore[] = L"Ostrel Arvale Pelm Certificates";
constexpr wchar_t kTrustedStore[] = L"Ostrel Arvale Pelm Trusted Roots";
constexpr wchar_t kClientStore[] = L"Client";

/// The certificates of all the tests, made once.
struct Cast {
    TestCertificate root = TestCertificate::authority("/CN=Root");
    TestCertificate issued = root.issue({.subject = "/CN=issued", .serial = "11"});
    TestCertificate pinned = TestCertificate::selfSigned({.subject = "/CN=pinned", .serial = "22"});
    TestCertificate server = TestCertificate::selfSigned({.subject = "/CN=server"});
    TestCertificate impostor = TestCertificate::selfSigned({.subject = "/CN=server"});
};

const Cast& cast() {
    static const Cast made;
    return made;
}

void trust(const TestCertificate& certificate) {
    certificate.install({.store = kTrustedStore, .withKey = false});
}

/// Still well formed and still of its key, but no longer what was signed.
TestCertificate altered(TestCertificate certificate, std::string_view name) {
    std::ranges::find_end(certificate.der, name).back() = 'X';
    return certificate;
}

class CertificateChannelTest : public support::FrameworkTest {
protected:
    CertificateChannelTest() {
        g_ignoreDates = false;
        for (const wchar_t* store : {kServerStore, kTrustedStore, kClientStore, kImpostorStore}) {
            support::deleteStore(store);
        }
        serve(cast().server);
        trust(cast().root);
        trust(cast().pinned);
    }

    /// The server finds its certificate anew for each connection.
    static void serve(const TestCertificate& certificate, const wchar_t* store = kServerStore) {
        support::deleteStore(store);
        certificate.install({.store = store, .friendlyName = L"CertSslServer"});
    }

    static void present(const TestCertificate& certificate) {
        support::deleteStore(kClientStore);
        certificate.install({.store = kClientStore, .friendlyName = L"Me"});
    }

    static Channel connect(uint16_t port, channelErrorTypes* error, const wchar_t* worker = L"Vault",
                           channelTypes type = channelTypes::socket) {
        const PropertyBag setup = support::bagOf({{L"storeName", kClientStore}, {L"friendlyName", L"Me"}});
        return support::closing(
            support::mesh().ConnectChannelByCertSsl(type, L"127.0.0.1", worker, setup, port, error));
    }

    Channel connectAs(const TestCertificate& certificate) {
        present(certificate);
        return connect(server.port, &error);
    }

    testing::AssertionResult refuses(const TestCertificate& certificate, const std::string& reason) {
        server.clearLog();
        if (connectAs(certificate)) return testing::AssertionFailure() << "admitted";
        return server.count(reason) == 1 ? testing::AssertionSuccess()
                                         : testing::AssertionFailure() << "another reason";
    }

    support::RegistryFixture registry;
    support::TcpServer server;
    channelErrorTypes error = outOfResources;
};

TEST_F(CertificateChannelTest, ATrustedClientReachesItsWorkerAndNothingElse) {
    const Channel channel = connectAs(cast().issued);
    ASSERT_EQ(error, noError);
    const PropertyBag seen = support::ask(L"Vault", L"", {}, {.channel = channel.get()}).bag;
    EXPECT_TRUE(std::ranges::equal(seen.getBinary(L"serial"), cast().issued.serialNumber()));
    for (const wchar_t* queue : {L"Open", L"Private", L"DesktopEcho", L"System", L"[local]System", L"[]System"}) {
        EXPECT_EQ(reach(channel, queue, L"Echo"), respType::NotAuthorized) << queue;
    }
    EXPECT_FALSE(connect(server.port, &error, L"Private"));
}

TEST_F(CertificateChannelTest, FiveMegabytesTravelEachWayAndAFlippedByteClosesTheChannel) {
    registry.set(L"CertSsl_EnableClientCheckOfServerCert", L"true");
    trust(cast().server);
    support::WireTap tap{server.port};
    present(cast().pinned);
    const Channel channel = connect(tap.port(), &error);
    ASSERT_TRUE(echoes(channel, L"Vault", 5'000'000));
    tap.flipNextByte();
    EXPECT_EQ(reach(channel, L"Vault"), respType::ShuttingDown);
}

TEST_F(CertificateChannelTest, ByDefaultAnIssuerOrASelfSignedCertificateIsTrusted) {
    const auto impostorRoot = TestCertificate::authority("/CN=Root");
    EXPECT_TRUE(connectAs(cast().pinned));
    EXPECT_TRUE(refuses(impostorRoot.issue({.subject = "/CN=issued", .serial = "11"}), "has invalid signature"));
    EXPECT_TRUE(refuses(altered(cast().issued, "issued"), "has invalid signature"));
    EXPECT_TRUE(refuses(cast().server, "is self signed but not in our store"));
    EXPECT_TRUE(refuses(TestCertificate::selfSigned({.subject = "/CN=pinned", .serial = "22"}), "not in our store"));

    // An issuer of the same name that did not sign does not hide the one that did.
    trust(impostorRoot);
    EXPECT_TRUE(connectAs(cast().issued));
    EXPECT_TRUE(connectAs(impostorRoot.issue({.subject = "/CN=now trusted"})));
}

TEST_F(CertificateChannelTest, InZaziModeOnlyTheCertificateItselfCounts) {
    registry.set(L"Authenticate\\CERTSSL-ZaziMode", L"TRUE");
    const std::string reason = "Zazi cert not in our store";
    EXPECT_TRUE(refuses(cast().issued, reason));
    trust(cast().issued);
    EXPECT_TRUE(connectAs(cast().issued));
    EXPECT_TRUE(refuses(altered(cast().issued, "issued"), reason));
    EXPECT_TRUE(refuses(TestCertificate::selfSigned({.subject = "/CN=pinned", .serial = "22"}), reason));
}

TEST_F(CertificateChannelTest, AClientOutOfDateIsRefusedInBothModes) {
    g_ignoreDates = true;
    const auto expired = cast().root.issue({.subject = "/CN=expired", .fromDay = -9, .toDay = -2});
    const auto early = cast().root.issue({.subject = "/CN=early", .fromDay = 2});
    trust(expired);
    trust(early);
    for (const wchar_t* zazi : {L"false", L"true"}) {
        registry.set(L"Authenticate\\CERTSSL-ZaziMode", zazi);
        EXPECT_TRUE(refuses(expired, "peer cert has expired"));
        EXPECT_TRUE(refuses(early, "peer cert is not yet valid"));
    }
}

TEST_F(CertificateChannelTest, ByDefaultAClientBelievesAnyServerAndNoServerBelievesTheUserThatAClientNames) {
    serve(cast().impostor, kImpostorStore);
    support::TcpServer impostor{"impostor"};
    present(cast().issued);
    const Channel channel = connect(impostor.port, &error);
    ASSERT_TRUE(channel);
    const support::Answer answer =
        support::ask(L"Vault", L"", support::bagOf({{L"secret", L"s3cret"}}), {.channel = channel.get()});
    EXPECT_EQ(answer.result, respType::Ok);
    EXPECT_TRUE(impostor.logs("Listener heard 's3cret'"));
    EXPECT_EQ(answer.bag.get(L"user"), L"Anonymous\\Anonymous");
}

TEST_F(CertificateChannelTest, AClientThatChecksTheServerTellsAnImpostorNothing) {
    registry.set(L"CertSsl_EnableClientCheckOfServerCert", L"true");
    trust(cast().server);
    serve(cast().impostor, kImpostorStore);
    support::TcpServer impostor{"impostor"};
    present(cast().issued);

    const support::LogCapture log;
    EXPECT_FALSE(connect(impostor.port, &error));
    EXPECT_EQ(error, authCertSsl);
    EXPECT_TRUE(log.has(L"server cert does not chain to our trusted store", kWarn));
    EXPECT_TRUE(impostor.logs("recv last token failed"));
    EXPECT_EQ(impostor.count("Authenticated through CERTSSL"), 0);
    EXPECT_TRUE(connect(server.port, &error));
}

TEST_F(CertificateChannelTest, AClientThatChecksTheServerWantsAChainToItsTrustedStore) {
    registry.set(L"CertSsl_EnableClientCheckOfServerCert", L"true");
    present(cast().issued);
    const auto leaf = TestCertificate::selfSigned({.subject = "/CN=leaf", .extensions = "basicConstraints=CA:FALSE"});
    trust(leaf);
    const auto serverOf = [](const TestCertificate& issuer) {
        return issuer.issue({.subject = "/CN=server", .extensions = "extendedKeyUsage=serverAuth,clientAuth"});
    };
    const struct {
        const char* name;
        TestCertificate certificate;
        bool believed;
    } cases[] = {
        {"self-signed, not trusted", cast().server, false},
        {"issued by a trusted root", serverOf(cast().root), true},
        {"self-signed and trusted", cast().pinned, true},
        {"issued by a trusted certificate that is no authority", serverOf(leaf), false},
        {"issued by another root of the same name", serverOf(TestCertificate::authority("/CN=Root")), false},
    };
    for (const auto& [name, certificate, believed] : cases) {
        serve(certificate);
        const support::LogCapture log;
        EXPECT_EQ(!!connect(server.port, &error), believed) << name;
        EXPECT_EQ(log.has(L"server cert does not chain to our trusted store", kWarn), !believed) << name;
    }
}

TEST_ROLE(serverWithoutACalendar) {
    g_ignoreDates = true;
    return support::serveTcp(args);
}

TEST_F(CertificateChannelTest, AServerOutOfDateIsRefused) {
    support::deleteStore(kServerStore);
    TestCertificate::selfSigned({.subject = "/CN=server", .fromDay = -9, .toDay = -2})
        .install({.store = kServerStore, .friendlyName = L"CertSslServer"});
    const support::TcpServer expired{"serverWithoutACalendar"};
    present(cast().issued);
    EXPECT_FALSE(connect(expired.port, &error));
    EXPECT_EQ(error, authCertSsl);
}

TEST_F(CertificateChannelTest, WhatIsWrongOnThisSideIsFoundBeforeAnyTraffic) {
    support::LogCapture log;
    const auto failsWith = [&](const Channel& channel, const wchar_t* warning) {
        return !channel && std::exchange(error, noError) == authCertSsl && log.has(warning, kWarn);
    };
    EXPECT_TRUE(failsWith(connect(server.port, &error), L"ConnectChannelByCertSsl cert not found"));
    present(cast().issued);
    EXPECT_TRUE(failsWith(connect(server.port, &error, L""), L"ConnectChannelByCertSsl need workerName"));
    EXPECT_TRUE(
        failsWith(connect(server.port, &error, L"Vault", channelTypes::external), L"bad channel type, type=999"));
    EXPECT_EQ(server.count("got incoming connect"), 0);
}

}  // namespace
}  // namespace CORE
