// Every caller here has really authenticated; for ALICE and BOB the server impersonates a restricted token.
#include "security/authorization.h"

#include <relaymesh/coreportable.h>
#include <sddl.h>

#include "libs/common/runtime/sid.h"
#include "security/authorization_settings.h"
#include "tests/security/security_fixture.h"
#include "tests/support/child_process.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

using support::bagOf;
using support::ChannelPair;

enum Caller { kOwnUser, kRoot, kRemoteRoot, kAlice, kDirectAlice, kRemoteAlice, kBob, kAnonymous, kTicket, kBound };

struct Case {
    Caller caller;
    wstr queue;
    wstr hint;
    bool allowed;
    const wchar_t* line = nullptr;  ///< That the decision logs.
    PropertyBag bag = {};
};

class AuthorizationTest : public SecurityTest {
protected:
    AuthorizationTest() {
        AuthPackage::AddAuthPackage(L"TicketLike", AuthNONE::create);
        for (const wchar_t* name : {L"Private", L"Listed", L"PowershellService"})
            support::addWorker(name, support::echo);
        support::addWorker(L"Open", support::echo, kWorkerWhiteListed);
        support::addWorker(L"Chat", support::echo, kWorkerPerSession | kWorkerWhiteListed);
        corestrvec<wchar_t> operations{L"Peek"};
        support::mesh().WorkerOperationWhiteList(L"Listed", operations);
        AddWorkerImpl({.name = L"Vault",
                       .flags = kWorkerWhiteListed,
                       .authSettings = bagOf({{L"authPackage", L"NONE"}, {L"workerName", L"Vault"}})});
    }

    void TearDown() override {
        pairs_.clear();
        SecurityTest::TearDown();
    }

    /// A new connection of that caller.
    ChannelPair& connect(Caller caller) {
        ChannelPair& pair = pairs_.emplace_back();
        const wchar_t* package = caller == kTicket ? L"TicketLike" : caller >= kAnonymous ? L"NONE" : L"SSPI";
        for (const auto& end : {pair.client, pair.server}) {
            authOf(end).SetAuthPackages(package);
            authOf(end).direct = caller == kDirectAlice;
        }
        if (caller == kBound) pair.client->authSetup.set(L"workerName", L"Vault");

        // The callers without an account claim to be the process's own user.
        const wchar_t* user = caller == kBob ? L"BOB" : caller >= kAlice ? L"ALICE" : L"ROOT";
        EXPECT_TRUE(caller == kOwnUser || caller >= kAnonymous ? pair.connect()
                                                               : pair.connect(kDomain, user, kPassword));
        if (caller == kRemoteRoot || caller == kRemoteAlice) pair.server->setLocalPeer(false);
        return pair;
    }

    MessageChannel& channelOf(Caller caller) {
        MessageChannel*& channel = channels_[caller];
        if (!channel) channel = connect(caller).server.get();
        return *channel;
    }

    static Message arrived(MessageChannel& channel, const wstr& queue, const wstr& hint = L"Do",
                           MessageKind kind = MessageKind::Request) {
        Message message{kind};
        message.queue = queue + L",Reply";
        message.hint = hint;
        message.SetChannel(&channel);
        return message;
    }

    void check(std::initializer_list<Case> cases) {
        support::LogCapture log;
        for (const auto& [caller, queue, hint, allowed, line, bag] : cases) {
            SCOPED_TRACE(testing::Message{} << "caller " << caller << ": " << queue.c_str() << "/" << hint.c_str());
            Message message = arrived(channelOf(caller), queue, hint);
            message.bag = bag;
            log.clear();
            EXPECT_EQ(authorizeMessage(message), allowed);
            EXPECT_TRUE(!line || log.has(line)) << log.dump();
            UniqueHandle token;
            EXPECT_FALSE(OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, token.put())) << "still impersonating";
        }
    }

    /// The queue is served by a process that is connected as `owner`.
    void addRemoteWorker(const wchar_t* name, Caller owner) {
        const auto channel = Ref<MessageChannel>{connect(owner).server};
        InstallWorker(makeRef<Worker>(WorkerSpec{.name = name, .owningChannel = channel, .ownerName = name}));
    }

private:
    std::list<ChannelPair> pairs_;
    std::map<Caller, MessageChannel*> channels_;
};

TEST_F(AuthorizationTest, WhatIsNotJudged) {
    MessageChannel& stranger = channelOf(kAnonymous);
    for (const MessageKind kind : {MessageKind::Cancel, MessageKind::ResponseFragment, MessageKind::Response}) {
        EXPECT_TRUE(authorizeMessage(arrived(stranger, L"Private", L"Do", kind)));
    }
    for (const MessageKind kind : {MessageKind::AsyncRequest, MessageKind::Post, MessageKind::BroadcastDelivery}) {
        EXPECT_FALSE(authorizeMessage(arrived(stranger, L"Private", L"Do", kind)));
    }
    EXPECT_TRUE(authorizeMessage(arrived(*connect(kAnonymous).client, L"Private")));
    EXPECT_TRUE(authorizeMessage(Message{}));
    check({{kAnonymous, L"[elsewhere]Private", L"Do", true},
           {kAnonymous, L"[Private", L"Do", false},
           {kRoot, L"", L"Do", false}});
}

TEST_F(AuthorizationTest, PeersThatCannotBeImpersonated) {
    const auto event = [](const wchar_t* eventClass) { return bagOf({{L"__BroadcastEventClass__", eventClass}}); };
    const auto postTo = [](const wchar_t* queue) { return bagOf({{L"QueueName", queue}}); };
    check({
        {kAnonymous, L"Private", L"Do", false, L"NONE channel authorize FAILED, queue=Private, hint=Do"},
        {kAnonymous, L"open", L"Anything", true},
        {kAnonymous, L"Chat7", L"Do", true},
        {kAnonymous, L"Open7", L"Do", false},
        {kAnonymous, L"Listed", L"peek", true},
        {kAnonymous, L"Listed", L"Poke", false},
        {kAnonymous, L"Listed", wstr{L"Peek\0AndPoke", 12}, false},
        {kAnonymous, L"SYSTEM", L"echo", true},
        {kAnonymous, L"System", L"List", false},
        {kAnonymous, L"Desktop", L"Do", false},

        {kTicket, L"Listed", L"Peek", true},
        {kTicket, L"MyusbHub", L"Do", true},
        {kTicket, L"desktopControl", L"Do", true},
        {kTicket, L"MyDesktop", L"Do", false},
        {kTicket, L"Session4", L"Do", true},
        {kTicket, L"ChannelEvent", L"Do", true},
        {kTicket, L"filesystem", L"Do", true},
        {kTicket, L"Filesystems", L"Do", false},
        {kTicket, L"qv_admin", L"Do", true},
        {kTicket, L"Private", L"CreateRemoteSessionChannel", false},
        {kTicket, L"System", L"CreateRemoteSessionChannel", true},
        {kTicket, L"System", L"List", false},
        {kTicket, L"System", L"Broadcast", true, nullptr, event(L"USB")},
        {kTicket, L"System", L"Broadcast", false, L"FAILED, queue=Private, hint=Broadcast", event(L"Private")},
        {kTicket, L"System", L"Broadcast", false},
        {kTicket, L"System", L"WaitForServerAndPostMsg", true, nullptr, postTo(L"Desktop")},
        {kTicket, L"System", L"WaitForServerAndPostMsg", false, nullptr, postTo(L"System")},

        {kBound, L"VAULT", L"Do", true},
        {kBound, L"Open", L"Do", false, L"CertSsl restricted channel Vault got bad queue Open"},
        {kBound, L"System", L"Echo", false},
        {kBound, L"[local]Vault", L"Do", false},
        {kBound, L"[elsewhere]Open", L"Do", false},
    });
}

TEST_F(AuthorizationTest, WindowsUsers) {
    addRemoteWorker(L"OfAlice", kAlice);
    addRemoteWorker(L"OfAliceDirectly", kDirectAlice);
    addRemoteWorker(L"OfNobody", kAnonymous);
    check({
        {kOwnUser, L"Private", L"Do", true},
        {kRoot, L"System", L"Shutdown", true},
        {kRemoteRoot, L"Private", L"Do", true},

        {kAlice, L"Private", L"Do", false,
         L"User 'CORP\\ALICE' not authorized (not local admin), queue=Private, hint=Do"},
        {kAlice, L"Absent", L"Do", false},
        {kAlice, L"Listed", L"Peek", true},
        {kAlice, L"system", L"list", true},
        {kAlice, L"System", L"IsWorkerInstalled", true},
        {kAlice, L"System", L"QueryWorker", true},
        {kAlice, L"System", L"Broadcast", true},
        {kAlice, L"System", L"AddWorker", true},
        {kAlice, L"System", L"RemoveWorker", true},
        {kAlice, L"System", L"WaitForServerAndPostMsg", true},
        {kAlice, L"System", L"Shutdown", false},
        {kAlice, L"Private", L"List", false},
        {kAlice, L"WinAuth", L"gssapi_accept", true},
        {kAlice, L"winauth", L"GSSAPI", false},
        {kAlice, L"Desktop", L"Do", false},

        {kAlice, L"OfAlice", L"Do", true, L"User 'CORP\\ALICE' authorized by remote queue user name"},
        {kAlice, L"OfAliceDirectly", L"Do", true},
        {kAlice, L"OfNobody", L"Do", false},
        {kBob, L"OfAlice", L"Do", false, L"User 'CORP\\BOB' not authorized"},

        {kDirectAlice, L"System", L"List", true},
        {kDirectAlice, L"Private", L"Do", false},

        {kRemoteAlice, L"Open", L"Do", true},
        {kRemoteAlice, L"System", L"Echo", true},
        {kRemoteAlice, L"System", L"List", false,
         L"Non local User 'CORP\\ALICE' not authorized (not local admin), queue=System, hint=List"},
        {kRemoteAlice, L"OfAlice", L"Do", false},
    });
    EXPECT_TRUE(AuthChannel::of(channelOf(kRoot)).grants.administratorVerified);
    EXPECT_FALSE(AuthChannel::of(channelOf(kAlice)).grants.administratorVerified);
}

TEST_F(AuthorizationTest, TheProcessesOwnUserNeedNotBeAnAdministrator) {
    ChannelPair pair;
    std::jthread server{[&] { pair.server->open(true); }};
    {
        const PeerImpersonation restricted{channelOf(kAlice).security()};
        ASSERT_TRUE(pair.client->open(false));
    }
    server.join();
    if (const PeerImpersonation asPeer{pair.server->security()}) ASSERT_FALSE(coreportable::isAdmin());
    EXPECT_TRUE(authorizeMessage(arrived(*pair.server, L"Private")));
}

/// What Windows gives an administrator who has not elevated: no Administrators group, but a link to the full token.
UniqueHandle filteredAdministratorToken() {
    UniqueHandle own, limited, filtered, token;
    DWORD size = 0;
    Sid administrators;
    EXPECT_TRUE(administrators.makeWellKnown(WinBuiltinAdministratorsSid));
    SID_AND_ATTRIBUTES group{administrators.get(), 0};
    EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, own.put()));
    EXPECT_TRUE(GetTokenInformation(own.get(), TokenLinkedToken, limited.put(), sizeof(HANDLE), &size));
    EXPECT_TRUE(CreateRestrictedToken(limited.get(), 0, 1, &group, 0, nullptr, 0, nullptr, filtered.put()));
    EXPECT_TRUE(DuplicateToken(filtered.get(), SecurityIdentification, token.put()));
    return token;
}

class FilteredAdministrator : public AuthNONE {
public:
    static AuthPackage* create() { return new FilteredAdministrator; }

    bool canImpersonate() override { return true; }
    bool Impersonate() override { return standin::impersonateAccount(token_.get(), L"CORP\\CAROL"); }
    void RevertToSelf() override { ::RevertToSelf(); }

private:
    const UniqueHandle token_ = filteredAdministratorToken();
};

TEST_F(AuthorizationTest, AFilteredAdministratorCountsOnlyOnADirectChannel) {
    AuthPackage::AddAuthPackage(L"Filtered", FilteredAdministrator::create);
    for (const bool direct : {false, true}) {
        ChannelPair pair;
        for (const auto& end : {pair.client, pair.server}) {
            authOf(end).SetAuthPackages(L"Filtered");
            authOf(end).direct = direct;
        }
        ASSERT_TRUE(pair.connect());
        EXPECT_EQ(authorizeMessage(arrived(*pair.server, L"Private")), direct);
    }
}

TEST_F(AuthorizationTest, PermissionQueuesAskOnceForEachChannel) {
    check({{kOwnUser, L"PowershellService", L"Run", false, L"checkAdminPermission returns: NoQueueHandler"}});

    const auto questions = std::make_shared<std::atomic<int>>();
    support::addWorker(L"qv_admin", [questions](support::Call& call) {
        ++*questions;
        EXPECT_EQ(call.hint + L':' + call.request.get(L"permission"), L"checkAdminPermission:Direct Interaction");
        const bool trusted = call.item.msgUserDomainName() == L"CORP\\ALICE";
        trusted ? call.response.add(L"result", L"ok") : call.response.setError(L"not you");
        return true;
    });
    ASSERT_TRUE(FindWorker(L"Powershell\u200DService")) << "collation passes over the joiner";
    check({
        {kRoot, L"Private", L"Do", true},
        {kRoot, L"PowershellService", L"Run", false, L"checkAdminPermission error: not you"},
        {kRoot, L"Powershell\u200DService", L"Run", false},
        {kRoot, L"adminbackendservice", L"Run", false},
        {kRemoteAlice, L"PowershellService", L"Run", true},
        {kRemoteAlice, L"AdminBackendService", L"Run", true},
        {kOwnUser, L"PowershellService", L"Run", false},
        {kAnonymous, L"PowershellService", L"Run", false},
    });
    EXPECT_EQ(*questions, 2);
    EXPECT_TRUE(authorizeMessage(arrived(*connect(kAlice).server, L"PowershellService")));
    EXPECT_EQ(*questions, 3);
}

TEST_F(AuthorizationTest, ARouteThatEndsHereIsJudgedByWhatRemains) {
    const support::SendOptions viaAlice{.channel = connect(kAlice).client.get()};
    const std::pair<const wchar_t*, respType> cases[] = {
        {L"Open", respType::Ok},
        {L"Private", respType::NotAuthorized},
        {L"[local]Open", respType::Ok},
        {L"[local]Private", respType::NotAuthorized},
        {L"[LOCAL][local]Private", respType::NotAuthorized},
    };
    acceptNone();
    support::ScriptedLink link;
    ASSERT_TRUE(link.accept());
    for (const auto& [queue, result] : cases) EXPECT_EQ(link.peer.ask(queue, L"Do").value().result(), result) << queue;
    EXPECT_EQ(support::ask(L"Private", L"Do", {}, viaAlice).result, respType::NotAuthorized);
}

TEST_F(AuthorizationTest, APostOnBehalfIsJudgedAsItsRequesters) {
    const Case cases[] = {
        {kAlice, L"Open", L"Do", true},
        {kAlice, L"Private", L"Do", false},
        {kAlice, L"Private,Open", L"Do", false},
        {kAlice, L"[local]Private", L"Do", false},
        {kAlice, L"System", L"Broadcast", true},
        {kAlice, L"System", L"RemoveWorker", false},
        {kAlice, L"System", L"WaitForServerAndPostMsg", false},
        {kAlice, L"Vault", L"Do", false},
        {kRoot, L"Private", L"Do", true},
        {kTicket, L"Desktop", L"Do", true},
    };
    for (const Case& post : cases) {
        const Message request = arrived(channelOf(post.caller), L"System", L"WaitForServerAndPostMsg");
        EXPECT_EQ(authorizePostOnBehalf(request, post.queue, post.hint, {}), post.allowed)
            << post.queue.c_str() << "/" << post.hint.c_str();
    }
    EXPECT_TRUE(authorizePostOnBehalf(Message{}, L"Private", L"Do", {}));

    FindWorker(L"Open")->visibility = WorkItem::ThisProcess;
    EXPECT_FALSE(authorizePostOnBehalf(arrived(channelOf(kRoot), L"System"), L"Open", L"Do", {}));
}

class RegistryAuthorizationTest : public AuthorizationTest {
protected:
    static constexpr wchar_t kEveryone[] = L"D:P(A;;KA;;;WD)";
    static constexpr wchar_t kAdministrators[] = L"D:P(A;;KA;;;BA)";

    RegistryAuthorizationTest() { g_authorizationSettings->load(); }

    void TearDown() override {
        registry.removeTree(L"Node Manager\\Authorize");
        setMode(L"false", false);
        AuthorizationTest::TearDown();
    }

    static void makeKey(const std::wstring& name, const wchar_t* readers) {
        const std::wstring path = support::kProductKey + L"\\Node Manager\\Authorize" + name;
        UniqueKey key;
        UniqueLocal<void> descriptor;
        ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(),
                                  nullptr),
                  0);
        ASSERT_TRUE(
            ConvertStringSecurityDescriptorToSecurityDescriptorW(readers, SDDL_REVISION_1, descriptor.put(), nullptr));
        ASSERT_EQ(RegSetKeySecurity(key.get(), DACL_SECURITY_INFORMATION, descriptor.get()), 0);
    }

    void setMode(const wchar_t* value, bool expected) {
        registry.set(L"Node Manager\\UseRegistryAuthorize", value);
        g_authorizationSettings->update();  // Sooner than the watcher would.
        EXPECT_EQ(g_authorizationSettings->registryMode(), expected);
    }
};

TEST_F(RegistryAuthorizationTest, TheMostSpecificKeyDecides) {
    setMode(L"true", true);
    check({{kAlice, L"System", L"List", true}, {kAlice, L"Private", L"Do", false}});

    makeKey(L"", kEveryone);
    makeKey(L"\\Private", kEveryone);
    makeKey(L"\\Private\\Read", kEveryone);
    makeKey(L"\\Open", kEveryone);
    makeKey(L"\\Open\\Erase", kAdministrators);
    makeKey(L"\\Open\\_AuthorizeDefault", kEveryone);
    makeKey(L"\\Listed", kEveryone);
    makeKey(L"\\Listed\\_AuthorizeDefault", kAdministrators);
    makeKey(L"\\Chat", kAdministrators);
    check({
        {kRemoteAlice, L"Private", L"Read", true,
         LR"(Permitting message due to permissions on hint registry key "Software\Ostrel, Inc.\Ostrel Tavisk\Node Manager\Authorize\Private\Read". (queue="Private",hint="Read"))"},
        {kAlice, L"Private", L"Write", false, L"not authorized (not local admin)"},
        {kAlice, L"Private", L"", false},
        {kAlice, L"Private", L"Read\\", false},
        {kAlice, L"Private", wstr{L"Read\0Write", 10}, false},
        {kAlice, L"Open", L"Erase", false, LR"(Authorize\Open\Erase": 5. (queue="Open",hint="Erase"))"},
        {kAlice, L"Op\u200Den", L"Er\u200Dase", false},
        {kRoot, L"Open", L"Erase", true},
        {kAlice, L"Open", L"Other", true, L"Permitting message due to permissions on queue default registry key"},
        {kAlice, L"Listed", L"Peek", false, L"Denying message due to permissions on queue default registry key"},
        {kAlice, L"Chat3", L"Do", false, L"Denying message due to permissions on queue registry key"},
        {kAlice, L"System", L"List", true},
        {kAnonymous, L"Private", L"Read", false},
    });

    makeKey(L"\\_AuthorizeDefault", kEveryone);
    check({{kAlice, L"Private", L"Write", true, L"Permitting message due to permissions on NM default registry key"}});
    makeKey(L"\\_AuthorizeDefault", kAdministrators);
    check({{kAlice, L"System", L"Echo", false, L"Denying message due to permissions on NM default registry key"}});
    makeKey(L"", kAdministrators);
    check({{kAlice, L"Private", L"Read", false, L"Denying message due to permissions on base registry key"}});
}

TEST_F(RegistryAuthorizationTest, TheKeyAloneSwitchesTheModeOn) {
    makeKey(L"", kEveryone);
    setMode(L"off", true);
}

TEST_ROLE(followSetting) {
    g_authorizationSettings->load();
    support::tellParent(g_authorizationSettings->registryMode() ? "on" : "off");
    return support::eventually([] { return !g_authorizationSettings->registryMode(); }) ? 0 : 1;
}

TEST(AuthorizationSettings, AreReadAndThenFollowed) {
    support::RegistryFixture registry;
    registry.set(L"Node Manager\\UseRegistryAuthorize", L"true");
    auto child = support::ChildProcess::role("followSetting");
    EXPECT_EQ(child.readLine(), "on");
    registry.set(L"Node Manager\\UseRegistryAuthorize", L"false");
    EXPECT_EQ(child.wait(), 0u);
}

}  // namespace
}  // namespace CORE
