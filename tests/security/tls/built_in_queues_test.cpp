// Where the security of channels meets the "System" and "KeyVault" queues of another process.
#include <thread>

#include "tests/support/node_manager.h"
#include "tests/support/print_strings.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/tcp_server.h"
#include "tests/support/test_certificates.h"

namespace CORE {
namespace {

using support::Channel;
using support::mesh;
using support::reach;

using BuiltInQueuesTest = support::FrameworkTest;

TEST_F(BuiltInQueuesTest, AnIssuedTicketOpensAChannel) {
    support::TcpServer server;
    support::RegistryFixture registry;
    registry.setDword(L"Node Manager\\Remote Management Port", server.port);
    const PropertyBag issued = support::ask(L"System", L"GetAccessTicket", {}, {.channel = server.connect().get()}).bag;
    const wstr thumbprint = issued.get(L"RELAYMESHSSLALGORITHM") + L'|' + issued.get(L"RELAYMESHSSLTHUMBPRINT");
    const Channel channel = support::closing(mesh().ConnectChannelByTicket(channelTypes::socket, issued.get(L"TICKET"),
                                                                           L"127.0.0.1", nullptr, nullptr, thumbprint));
    EXPECT_EQ(reach(channel, L"System", L"Echo"), respType::Ok);
    EXPECT_EQ(reach(channel, L"System", L"GetAccessTicket"), respType::NotAuthorized);
}

TEST_F(BuiltInQueuesTest, AnIssuedTicketOpensSharedMemoryToo) {
    support::NodeManager nodeManager;
    const PropertyBag issued =
        support::ask(L"System", L"GetAccessTicket", {}, {.channel = support::connectToNodeManager().get()}).bag;
    const wstr thumbprint = issued.get(L"RELAYMESHSSLALGORITHM") + L'|' + issued.get(L"RELAYMESHSSLTHUMBPRINT");
    const Channel channel = support::closing(mesh().ConnectChannelByTicket(
        channelTypes::sharedMemory, issued.get(L"TICKET"), nullptr, nullptr, nullptr, thumbprint));
    EXPECT_EQ(reach(channel, L"System", L"Echo"), respType::Ok);
    EXPECT_EQ(reach(channel, support::kNodeEcho), respType::NotAuthorized);
}

TEST_F(BuiltInQueuesTest, TheKeyVaultRefusesEvenAnAdministratorInAnotherProcess) {
    support::NodeManager nodeManager;
    const PropertyBag request = support::bagOf({{L"length", L"16"}});
    EXPECT_EQ(support::ask(L"KeyVault", L"getRandom", request).result, respType::Ok);

    const Channel overTcp = support::closing(mesh().ConnectChannel(channelTypes::socket, nullptr, nullptr, L"127.0.0.1",
                                                                   nullptr, nullptr, nullptr, nodeManager.port()));
    for (const Channel& channel : {support::connectToNodeManager(), overTcp}) {
        ASSERT_EQ(reach(channel, support::kNodeEcho), respType::Ok);
        const support::Answer answer = support::ask(L"KeyVault", L"getRandom", request, {.channel = channel.get()});
        EXPECT_EQ(answer.result, respType::Error);
        EXPECT_EQ(answer.bag.getErrorText(L""), L"KeyVault remote access is not allowed");
        EXPECT_TRUE(answer.attachment.empty());
    }
}

TEST_F(BuiltInQueuesTest, AServerWithoutACertificateHasOneMadeForAllItsCallers) {
    const auto client = support::TestCertificate::selfSigned({.subject = "/CN=client"});
    client.install({.store = L"Client", .friendlyName = L"Me"});
    client.install({.store = L"Ostrel Arvale Pelm Trusted Roots", .withKey = false});
    support::TcpServer server;
    const auto call = [&server] {
        const PropertyBag setup = support::bagOf({{L"storeName", L"Client"}, {L"friendlyName", L"Me"}});
        const Channel channel = support::closing(
            mesh().ConnectChannelByCertSsl(channelTypes::socket, L"127.0.0.1", L"Vault", setup, server.port));
        EXPECT_EQ(reach(channel, L"Vault"), respType::Ok);
    };
    {
        const std::jthread callers[] = {std::jthread{call}, std::jthread{call}, std::jthread{call}};
    }
    EXPECT_EQ(server.count("CERTSSL: new self-signed cert generated"), 1);
    EXPECT_EQ(support::certificatesIn(L"Ostrel Arvale Pelm Certificates").size(), 1u);
}

}  // namespace
}  // namespace CORE
