// The negotiation against a peer that is played in raw bytes.
#include <relaymesh/product.h>

#include "libs/common/scope_exit.h"
#include "messaging/messaging_state.h"
#include "security/server_tickets.h"
#include "tests/security/security_fixture.h"

namespace CORE {
namespace {

namespace wire = support::wire;
using enum channelErrorTypes;
using support::ScriptedLink;
using support::ScriptedPeer;

/// A change to one token, and how the library must take it.
struct Spoiled {
    std::wstring item;
    const wchar_t* value;  ///< Null leaves the item out.
    channelErrorTypes error;
    const wchar_t* line = L"Authenticated through NONE";

    wire::Message operator()(wire::Message token) const {
        value ? token.set(item, value) : token.remove(item);
        return token;
    }
};

class NegotiationTest : public SecurityTest {
protected:
    NegotiationTest() : SecurityTest{{.name = L"qvss"}} {
        acceptNone();
        support::addWorker(L"Open", support::echo, kWorkerWhiteListed);
    }

    using Spoil = std::function<wire::Message(wire::Message)>;

    /// These play one side to its end, or until the library hangs up, and return the library's last token.
    static std::optional<wire::Message> playClient(ScriptedPeer& peer, const Spoil& first, const Spoil& last) {
        peer.send(first(ScriptedPeer::clientFirstToken(9)));
        const auto answer = peer.receive();
        if (!answer) return std::nullopt;
        peer.minor = std::stoi(answer->get(L"MinorVersion"));
        peer.send(last(ScriptedPeer::lastToken(*answer)));
        return peer.receive();
    }

    static std::optional<wire::Message> playServer(ScriptedPeer& peer, int minor, const Spoil& first,
                                                   const Spoil& last) {
        const auto offer = peer.receive();
        if (!offer) return std::nullopt;
        peer.send(first(ScriptedPeer::serverFirstToken(*offer, minor)));
        peer.minor = minor;
        auto identity = peer.receive();
        if (identity) peer.send(last(ScriptedPeer::lastToken(*offer)));
        return identity;
    }

    static void expectOutcome(const Spoiled& spoiled, bool libraryAccepts,
                              const std::function<void(ScriptedLink&)>& script) {
        const support::LogCapture log;
        ScriptedLink link;
        const bool opened = link.negotiate(libraryAccepts, [&] { script(link); });
        EXPECT_EQ(opened, spoiled.error == noError) << spoiled.item;
        EXPECT_EQ(link.channel->error, spoiled.error) << spoiled.item;
        EXPECT_TRUE(log.has(spoiled.line)) << spoiled.line << log.dump();
    }

    const Spoil intact = std::identity{};
};

TEST_F(NegotiationTest, AClientOfEachMinorConnectsWithNoneAndIsAnswered) {
    for (const int minor : {12, 9, 8, 2}) {
        SCOPED_TRACE(minor);
        ScriptedLink link;
        ASSERT_TRUE(link.accept(minor));
        const auto answer = link.peer.ask(L"Open", L"Hello", {{L"word", L"hi"}});
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->result(), respType::Ok);
        EXPECT_EQ(answer->get(L"word"), L"hi");

        const PeerIdentity& peer = link.channel->peer();
        EXPECT_EQ(link.peer.minor, std::min(minor, 9));
        EXPECT_EQ(peer.protocolMinor, static_cast<uint32_t>(link.peer.minor));
        EXPECT_EQ(peer.machine, L"scripted.example");
        EXPECT_EQ(peer.user, minor >= 9 ? L"EXAMPLE\\script" : L"Anonymous\\Anonymous");
        EXPECT_EQ(peer.pid, minor >= 9 ? GetCurrentProcessId() : 0);
        EXPECT_FALSE(peer.secureParams || link.channel->IsLocalPeer() || link.channel->security().authenticated());
        EXPECT_EQ(link.channel->name(), L"script");
        EXPECT_EQ(link.channel->connection.authPackageName, L"NONE");
    }
}

TEST_F(NegotiationTest, AServerOfEachMinorIsConnectedToAndAnswers) {
    for (const int minor : {9, 8, 2}) {
        SCOPED_TRACE(minor);
        ScriptedLink link;
        std::optional<wire::Message> identity;
        const Spoiled role{L"programName", L"GUEST-NM"};
        ASSERT_TRUE(link.negotiate(false, [&] { identity = playServer(link.peer, minor, intact, role); }));
        EXPECT_EQ(identity->get(L"serverMarker"), L"2222");
        EXPECT_EQ(identity->get(L"pid"), std::to_wstring(GetCurrentProcessId()));
        EXPECT_FALSE(identity->find(L"guidFileMappingHandle")) << "no challenge, so not local";
        EXPECT_EQ(identity->get(L"programName"), minor < 3 ? L"guest-sm" : L"qvss");
        EXPECT_EQ(link.channel->name(), minor < 3 ? L"qvnd" : L"GUEST-NM");

        const support::Pending request{L"Remote", L"Hello", {}, {.channel = link.channel.get()}};
        link.peer.respond(link.peer.receive().value());
        EXPECT_EQ(request.answer().result, respType::Ok);
        EXPECT_FALSE(link.channel->security().Impersonate());
    }
}

TEST_F(NegotiationTest, PeersBelowMinorThreeKnowProgramsByTheirRoles) {
    const InstRole installed = GetInstRole();
    const ScopeExit restore{[&] {
        GetInstRole() = installed;
        g_messaging->setProgramName(L"qvss");
    }};
    // The name that this side sends, and the one that it gives the channel when the peer sends `peerName`.
    const auto exchange = [&](const wchar_t* peerName) {
        ScriptedLink link;
        std::optional<wire::Message> identity;
        link.negotiate(false, [&] { identity = playServer(link.peer, 2, intact, Spoiled{L"programName", peerName}); });
        return std::pair{identity ? identity->get(L"programName") : L"none", std::wstring{link.channel->name()}};
    };

    const wchar_t* const server = L"ServerInstanceType";
    const wchar_t* const agent = L"AgentInstallPath";
    const wchar_t* const client = L"ClientInstallPath";
    const struct {
        const wchar_t* program;
        std::vector<const wchar_t*> installed;
        const wchar_t* role;
    } ownNames[] = {
        {L"qvcl", {}, L"client"},
        {L"qvss", {}, L"guest-sm"},
        {L"qvnd", {client}, L"client-nm"},
        {L"qvnd", {agent}, L"guest-nm"},
        {L"qvnd", {server}, L"broker-nm"},
        {L"qvnd", {agent, client}, L"nm"},
        {L"qvnd", {}, L"nm"},
        {L"QVND", {agent}, L"QVND"},
        {L"qv\u200Dnd", {agent}, L"qv\u200Dnd"},
        {L"qvnd-x", {}, L"qvnd-x"},
    };
    for (const auto& [program, installation, role] : ownNames) {
        support::RegistryFixture values;
        for (const wchar_t* value : installation) values.set(value, value == server ? L"1" : L"C:\\Ostrel");
        GetInstRole() = InstRole{};
        g_messaging->setProgramName(program);
        EXPECT_EQ(exchange(L"x").first, role) << program << " " << GetInstRole().GetType();
    }

    const std::pair<const wchar_t*, const wchar_t*> peerNames[] = {
        {L"client", L"qvcl"}, {L"Broker-NM", L"qvnd"}, {L"guest-nm", L"qvnd"}, {L"client-nm", L"qvnd"},
        {L"nm", L"qvnd"},     {L"GUEST-SM", L"qvss"},  {L"guest", L"guest"},   {L"qvnd", L"qvnd"},
    };
    for (const auto& [sent, program] : peerNames) EXPECT_EQ(exchange(sent).second, program) << sent;
}

TEST_F(NegotiationTest, TheServerChecksTheClientsFirstToken) {
    AuthPackage::AddAuthPackage(L"Mine", AuthNONE::create);
    const Spoiled cases[] = {
        {L"MajorVersion", L"3", rmxVersion, L"Authentication negotiate major version diff, mine=2, remote=3"},
        {L"MajorVersion", nullptr, rmxVersion, L"mine=2, remote=0"},
        {L"PackageList", L",", authPackage, L"No package list received from client"},
        {L"PackageList", L"none,Absent", authPackage, L"No package in package list implemented locally"},
        {L"PackageList", L"Absent,Mine", authPackage,
         L"allowed for incoming channels, incoming=Mine, allowed=SSPI,NONE"},
        {L"PackageList", L"Mine,,NONE,SSPI", noError},
        {L"authWorkerName", L"Absent", authPackage, L"authWorkerName passed in but no such worker exist"},
        {L"authWorkerName", L"Open", authPackage, L"authWorkerName passed in but not negotiated"},
        {L"clientMarker", nullptr, noError},
    };
    for (const Spoiled& spoiled : cases) {
        expectOutcome(spoiled, true, [&](ScriptedLink& link) { playClient(link.peer, spoiled, intact); });
    }
}

TEST_F(NegotiationTest, TheServerChecksTheClientsLastToken) {
    const Spoiled cases[] = {
        {L"serverMarker", L"1", authReplay, L"Authentication incoming: server marker incorrect"},
        {L"serverMarker", nullptr, noError},
        {L"machineName", nullptr, rmxVersion, L"Authentication last token missing machine name"},
        {L"programName", nullptr, rmxVersion, L"missing remote name"},
        {L"session", nullptr, rmxVersion, L"missing session id"},
        {L"exe", nullptr, rmxVersion, L"missing exe name"},
        {L"pid", nullptr, rmxVersion, L"missing pid"},
        {L"progFlags", nullptr, rmxVersion, L"missing program flags"},
        {L"langIdName", nullptr, rmxVersion, L"missing langid"},
        {L"userDomainName", nullptr, rmxVersion, L"missing userdomain name"},
        {L"programPath", nullptr, rmxVersion, L"missing exe path"},
    };
    for (const Spoiled& spoiled : cases) {
        expectOutcome(spoiled, true, [&](ScriptedLink& link) { playClient(link.peer, intact, spoiled); });
    }
    const Spoiled older{L"MinorVersion", L"8"};
    const Spoiled notNeeded{L"pid", nullptr, noError};
    expectOutcome(notNeeded, true, [&](ScriptedLink& link) { playClient(link.peer, older, notNeeded); });
}

TEST_F(NegotiationTest, TheClientChecksTheServersTokens) {
    const Spoiled firstTokens[] = {
        {L"MajorVersion", L"1", rmxVersion, L"mine=2, remote=1"},
        {L"clientMarker", L"1", authReplay, L"OutgoingChannel(): Channel  (0x"},
        {L"clientMarker", L"0", noError},
        {L"SelectedPackage", nullptr, authPackage, L"No selected package received from server"},
        {L"SelectedPackage", L"Absent", authPackage, L"which was not offered"},
        {L"authGuid", nullptr, noError},
    };
    for (const Spoiled& spoiled : firstTokens) {
        expectOutcome(spoiled, false, [&](ScriptedLink& link) { playServer(link.peer, 9, spoiled, intact); });
    }
    const Spoiled lastTokens[] = {
        {L"clientMarker", L"1", authReplay, L"Authentication outgoing: client marker incorrect"},
        {L"exe", nullptr, rmxVersion, L"missing exe name"},
    };
    for (const Spoiled& spoiled : lastTokens) {
        expectOutcome(spoiled, false, [&](ScriptedLink& link) { playServer(link.peer, 9, intact, spoiled); });
    }
}

TEST_F(NegotiationTest, AClientThatOfferedOnlySspiIsNotTalkedDownToNone) {
    ScriptedLink link;
    authOf(link.channel).SetAuthPackages(L"SSPI");
    EXPECT_FALSE(link.connect());
    EXPECT_EQ(link.channel->error, authPackage);
}

TEST_F(NegotiationTest, ALocalClientNeedsTheGuidUnlessTheChannelIsDirect) {
    for (const bool direct : {false, true}) {
        ScriptedLink link;
        link.channel->typeToUse = channelTypes::sharedMemory;
        link.channel->security().direct = direct;
        link.negotiate(false, [&] { playServer(link.peer, 9, Spoiled{L"authGuid"}, intact); });
        EXPECT_EQ(link.channel->error, direct ? noError : rmxVersion);
    }
}

TEST_F(NegotiationTest, AProofWhoseSectionCannotBeReadFailsWithoutAFault) {
    const UniqueHandle reserved{
        CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE | SEC_RESERVE, 0, 4096, nullptr)};
    ScriptedLink link;
    EXPECT_FALSE(link.accept(
        9, true, {{L"guidFileMappingHandle", std::to_wstring(reinterpret_cast<intptr_t>(reserved.get()))}}));
    EXPECT_EQ(link.channel->error, authPackage);
}

TEST_F(NegotiationTest, APeerThatGoesOrFallsSilentIsAChannelDown) {
    registry.set(L"Authenticate\\MsgTimeoutSeconds", L"1");
    const Spoiled noFirst{L"first", {}, authChannelDown, L"Authentication receive first token failed"};
    expectOutcome(noFirst, true, [](ScriptedLink&) {});
    expectOutcome(noFirst, false, [](ScriptedLink&) {});
    expectOutcome({L"last", {}, authChannelDown, L"Authentication incoming: recv last token failed"}, true,
                  [](ScriptedLink& link) { link.peer.send(ScriptedPeer::clientFirstToken(9)); });
}

TEST_F(NegotiationTest, TheClientOffersItsListOrTheTestOverride) {
    const auto offerOf = [](const std::function<void(AuthChannel&)>& configure) {
        ScriptedLink link;
        configure(authOf(link.channel));
        wire::Message offer;
        link.negotiate(false, [&] {
            offer = link.peer.receive().value();
            link.peer.close();
        });
        return offer;
    };
    const wire::Message preferred = offerOf([](AuthChannel& auth) {
        EXPECT_FALSE(auth.SetPreferredAuthPackage(false, L"Absent"));
        EXPECT_TRUE(auth.SetPreferredAuthPackage(false, L"NONE"));
        EXPECT_FALSE(auth.SetAuthPackages(L""));
    });
    EXPECT_EQ(preferred.get(L"PackageList"), L"NONE,SSPI,NONE");
    EXPECT_EQ(preferred.get(L"MajorVersion") + L'.' + preferred.get(L"MinorVersion"), L"2.9");

    registry.set(L"Node Manager\\rmxTestNegotiateData", L"<token><MinorVersion>5</MinorVersion></token>");
    const wire::Message replaced = offerOf([](AuthChannel&) {});
    EXPECT_EQ(replaced.items.size(), 1u);
    EXPECT_EQ(replaced.get(L"MinorVersion"), L"5");
}

TEST_F(NegotiationTest, TheClientNamesItselfAfterItsCredentials) {
    const struct {
        const wchar_t *domain, *user, *named;
    } cases[] = {{L"D", L"u", L"D\\u"}, {L"D", nullptr, L"D\\"}, {nullptr, L"E\\u", L"E\\u"}, {nullptr, L"u", L"\\u"}};
    for (const auto& [domain, user, named] : cases) {
        support::ChannelPair pair;
        authOf(pair.client).SetAuthPackages(L"NONE");
        ASSERT_TRUE(pair.connect(domain, user));
        EXPECT_EQ(pair.server->peer().user, named);
        EXPECT_EQ(pair.client->connection.userDomain, named);
    }
}

/// Answers every token with another.
class EndlessPackage : public AuthNONE {
public:
    static AuthPackage* create() { return new EndlessPackage; }
    static inline std::atomic<int> serverSteps;

    bool serverSetup(bool&) override { return true; }
    bool serverStep(MsgBinary&, MsgBinary& out, bool&) override { return ++serverSteps && out.append("more", 4); }
};

TEST_F(NegotiationTest, APackageGetsAtMost32Rounds) {
    AuthPackage::AddAuthPackage(L"Endless", EndlessPackage::create);
    EndlessPackage::serverSteps = 0;
    ScriptedLink link;
    authOf(link.channel).SetAuthPackages(L"Endless");
    EXPECT_FALSE(link.negotiate(true, [&] {
        link.peer.send(Spoiled{L"PackageList", L"Endless"}(ScriptedPeer::clientFirstToken(9)));
        while (link.peer.readPacket()) link.peer.write(wire::packet("more"));
    }));
    EXPECT_EQ(link.channel->error, authPackage);
    EXPECT_EQ(EndlessPackage::serverSteps, 32);
}

/// What the negotiation adds to the two TLS packages depends on their names alone, so NONE can play them.
class NamedPackageTest : public SecurityTest {
protected:
    NamedPackageTest() : SecurityTest{{.ready = false}} {
        AuthPackage::AddAuthPackage(L"TICKETSSL", AuthNONE::create);
        AuthPackage::AddAuthPackage(L"CERTSSL", AuthNONE::create);
    }
};

TEST_F(NamedPackageTest, ATicketAdmitsOneConnection) {
    addServerAuthTicket(L"entry", L"welcome", 0);
    for (const channelErrorTypes expected : {noError, authTicketSsl}) {
        support::ChannelPair pair;
        authOf(pair.client).SetAuthPackages(L"TICKETSSL");
        authOf(pair.client).SetAuthTicket(L"entry", nullptr);
        EXPECT_EQ(pair.connect(), expected == noError);
        EXPECT_EQ(pair.server->error, expected);
    }
}

TEST_F(NamedPackageTest, ACertificateLoginMustNameItsWorkerAndGetsThatWorkersSettings) {
    support::mesh().AddWorkerCertSsl([](void*) -> WorkItem* { return nullptr; }, nullptr, L"Vault", L"",
                                     support::bagOf({{L"storeName", L"Mine"}}), false);
    support::ChannelPair unnamed, named;
    authOf(unnamed.client).SetAuthPackages(L"CERTSSL");
    EXPECT_FALSE(unnamed.connect());
    EXPECT_EQ(unnamed.server->error, authCertSsl);

    authOf(named.client).SetAuthPackages(L"CERTSSL");
    named.client->authSetup.set(L"workerName", L"vault");
    EXPECT_TRUE(named.connect());
    EXPECT_EQ(named.server->authSetup.get(L"storeName", L""), L"Mine");
}

}  // namespace
}  // namespace CORE
