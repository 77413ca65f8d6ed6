// This process as a node on a route, with scripted peers on both sides.
#include <map>
#include <set>

#include "messaging/routing/route_lookup.h"
#include "tests/messaging/channel/far_machines.h"
#include "workers/worker_registry.h"

namespace {

using namespace CORE;
using namespace support;
using testing::HasSubstr;
using testing::StartsWith;

constexpr int code(respType result) {
    return static_cast<int>(result);
}

size_t recordsOf(const MessageChannel& channel) {
    const coresync lock{g_messaging->channelListLock};
    return channel.backtracks.size();
}

/// A node that stands for its machine. It is never made ready, so it listens nowhere.
class RelayTest : public ChannelTest {
protected:
    RelayTest() : ChannelTest{{.flags = kStartSocketListener, .ready = false}} {}
    void SetUp() override { ASSERT_TRUE(origin.accept()); }

    void request(const std::wstring& target) {
        origin.peer.send({.kind = wire::kRequest, .queue = target + L",Back", .hint = L"H", .id = L"id1"});
    }

    const std::wstring here = L"[" + std::wstring{GetComputerNameString().view()} + L"]";
    FarMachines machines;
    ScriptedLink origin;
};

TEST_F(RelayTest, ARequestReturnsWithItsFragments) {
    request(L"[far]Q");
    ScriptedLink& onward = machines.opened();
    const wire::Message forwarded = onward.peer.receive().value();
    EXPECT_THAT(forwarded.queue, StartsWith(L"Q,[far][["));
    EXPECT_THAT(forwarded.find(L"__RemoteInfo__#?$*")->bytes, HasSubstr(wire::utf16(L"EXAMPLE\\script")));

    for (const wchar_t* part : {L"1", L"2"}) {
        respondRouted(onward.peer, forwarded, {{L"part", part}}, wire::kFragment);
        EXPECT_EQ(origin.peer.receive().value().get(L"part"), part);
        EXPECT_EQ(recordsOf(*onward.channel), 1u);
    }
    respondRouted(onward.peer, forwarded);
    const wire::Message final = origin.peer.receive().value();
    EXPECT_EQ(final.kind, wire::kResponse);
    EXPECT_EQ(final.queue, L"[far]Q,Back");
    EXPECT_EQ(final.correlationId, L"id1");
    EXPECT_EQ(recordsOf(*onward.channel), 0u);
}

TEST_F(RelayTest, LosingTheOnwardLegAnswersRoutingFailed) {
    request(L"[far]Q");
    ScriptedLink& onward = machines.opened();
    ASSERT_TRUE(onward.peer.receive());
    onward.peer.close();

    const wire::Message answer = origin.peer.receive().value();
    EXPECT_EQ(answer.result(), code(respType::RoutingFailed));
    EXPECT_EQ(answer.queue, L"[far]Q,Back");
    EXPECT_TRUE(eventually([&] { return onward.channel->RefCount() == 1; }));

    request(L"[far]Q");
    EXPECT_TRUE(machines.opened().peer.receive());
}

TEST_F(RelayTest, ACancelIsPassedOnAndTheWayBackLastsAsLongAsTheOrigin) {
    request(L"[far]Q");
    origin.peer.send({.kind = wire::kRequest, .queue = L"[far]Q,Back", .hint = L"H", .id = L"id2"});
    ScriptedLink& onward = machines.opened();
    const wire::Message first = onward.peer.receive().value();
    const wire::Message second = onward.peer.receive().value();
    const auto expectCancel = [&](const wchar_t* id) {
        const wire::Message cancel = onward.peer.receive().value();
        EXPECT_EQ(cancel.kind, wire::kCancel);
        EXPECT_EQ(cancel.id, id);
    };

    origin.peer.send({.kind = wire::kCancel, .id = L"ID1"});
    origin.peer.send({.kind = wire::kCancel, .id = L"id1"});
    expectCancel(L"id1");
    EXPECT_EQ(recordsOf(*onward.channel), 2u);
    respondRouted(onward.peer, first);
    EXPECT_EQ(origin.peer.receive().value().correlationId, L"id1") << "a final response under way finds its way back";
    EXPECT_EQ(recordsOf(*onward.channel), 1u);

    // A request that its worker keeps is answered by none once it is cancelled.
    const LogCapture log;
    origin.peer.close();
    expectCancel(L"id2");
    EXPECT_TRUE(eventually([&] { return recordsOf(*onward.channel) == 0; })) << "nothing can reach the origin now";
    EXPECT_TRUE(eventually([&] { return origin.channel->RefCount() == 1; }));
    respondRouted(onward.peer, second);
    EXPECT_TRUE(eventually([&] { return log.has(L"Unable to locate route for response queue", kWarn); }));
}

TEST_F(RelayTest, ACancelEndsOnlyTheRequestsOfItsOriginAndId) {
    ScriptedLink other;
    ASSERT_TRUE(other.accept());
    const auto send = [](ScriptedLink& from, const wchar_t* hint, const wchar_t* id) {
        from.peer.send({.kind = wire::kRequest, .queue = L"[far]Q,Back", .hint = hint, .id = id});
    };
    send(origin, L"mine", L"same");
    send(origin, L"another", L"own");
    ScriptedLink& onward = machines.opened();
    send(other, L"theirs", L"same");
    std::map<std::wstring, wire::Message> forwarded;
    for (int i = 0; i < 3; ++i) {
        wire::Message request = onward.peer.receive().value();
        forwarded[request.hint] = std::move(request);
    }
    ASSERT_EQ(forwarded.size(), 3u);

    // The origin's messages are routed one after another, so whatever its cancel sends comes before the probe.
    origin.peer.send({.kind = wire::kCancel, .id = L"same"});
    origin.peer.send({.queue = L"[far]Q", .hint = L"probe"});
    const wire::Message cancel = onward.peer.receive().value();
    EXPECT_EQ(cancel.kind, wire::kCancel);
    EXPECT_EQ(cancel.id, L"same");
    EXPECT_EQ(onward.peer.receive().value().hint, L"probe") << "the cancel reached more than one request";

    origin.peer.close();
    std::set<std::wstring> cancelled;
    for (int i = 0; i < 2; ++i) cancelled.insert(onward.peer.receive().value().id);
    EXPECT_EQ(cancelled, (std::set<std::wstring>{L"same", L"own"}));
    EXPECT_TRUE(eventually([&] { return recordsOf(*onward.channel) == 1; }));
    respondRouted(onward.peer, forwarded.at(L"theirs"));
    const wire::Message answer = other.peer.receive().value();
    EXPECT_EQ(answer.correlationId, L"same");
    EXPECT_EQ(answer.result(), 0) << "the other client's request lost its way back";
}

TEST_F(RelayTest, EachUserHasARouteChannelOfItsOwnAndACancelOpensNone) {
    origin.peer.send({.kind = wire::kCancel, .queue = L"[far]Q", .id = L"id1"});
    ASSERT_TRUE(echoes(origin.peer));
    EXPECT_TRUE(machines.noneOpened());

    origin.peer.send({.queue = L"[far]Q", .hint = L"1"});
    origin.peer.send({.queue = L"[FAR]Q", .hint = L"2"});
    ScriptedLink& shared = machines.opened();
    EXPECT_EQ(shared.peer.receive().value().hint, L"1");
    EXPECT_EQ(shared.peer.receive().value().hint, L"2");

    ScriptedLink other;
    ASSERT_TRUE(other.accept(9, false, {{L"userDomainName", L"EXAMPLE\\other"}}));
    other.peer.send({.queue = L"[far]Q", .hint = L"3"});
    EXPECT_EQ(machines.opened().peer.receive().value().hint, L"3");
}

TEST_F(RelayTest, ARequestOfThisProcessFindsItsWayThereAndBack) {
    const Pending asked{L"[far][next]Q"};
    ScriptedLink& onward = machines.opened();
    const wire::Message sent = onward.peer.receive().value();
    EXPECT_THAT(sent.queue, StartsWith(L"[next]Q,[far]" + here));
    respondRouted(onward.peer, sent);
    EXPECT_EQ(asked.answer().result, respType::Ok);

    const Pending lost{L"[far]Q"};
    ASSERT_TRUE(onward.peer.receive());
    onward.peer.close();
    EXPECT_EQ(lost.answer().result, respType::ShuttingDown);
    EXPECT_EQ(ask(L"[nowhere]Q").result, respType::RoutingFailed);
    EXPECT_EQ(ask((here + L"[][local]Echo").c_str()).result, respType::Ok);
}

TEST_F(RelayTest, AConnectedPeerIsReachedByItsMachineName) {
    for (const wchar_t* target : {L"[SCRIPTED]Q", L"[scripted.example]Q"}) {
        mesh().PostMsg(target, L"H");
        EXPECT_EQ(origin.peer.receive().value().queue, L"Q");
    }
    EXPECT_TRUE(machines.noneOpened());
}

TEST_F(RelayTest, ARouteThatEndsHereIsAuthorisedByWhatRemains) {
    addWorker(L"Private", echo);
    std::wstring tooDeep;
    for (int i = 0; i < 5000; ++i) tooDeep += L"[]";

    for (const std::wstring& route :
         {std::wstring{L"[local]"}, std::wstring{L"[]"}, here, L"[][LOCAL]" + here, std::wstring{L"[lo\u00ADcal]"}}) {
        SCOPED_TRACE(route);
        EXPECT_NE(origin.peer.ask(route + L"Private", L"H").value().result(), 0);
        if (route.find(L'\u00AD') != std::wstring::npos) continue;
        EXPECT_EQ(origin.peer.ask(route + L"Private", L"H").value().result(), code(respType::NotAuthorized));
        const wire::Message answer = origin.peer.ask(route + L"Echo", L"H").value();
        EXPECT_EQ(answer.result(), 0);
        EXPECT_THAT(answer.queue, testing::EndsWith(L"Echo,Script"));
    }
    EXPECT_EQ(origin.peer.ask(tooDeep + L"Echo", L"H").value().result(), code(respType::RoutingFailed));
    EXPECT_EQ(origin.peer.ask(L"[nowhere]Echo", L"H").value().result(), code(respType::RoutingFailed));
}

TEST_F(RelayTest, WhatTheHostForwardsToTheEndOfARouteIsJudgedThereAsItsSenders) {
    addWorker(L"Private", echo);
    addOpenWorker(L"Front", [](Call& call) {
        call.item.ForwardMessage(call.hint);
        return true;
    });
    EXPECT_EQ(origin.peer.ask(L"[]Front", L"[local]Private").value().result(), 0);
    EXPECT_EQ(origin.peer.ask(L"[]Front", L"[]Private").value().result(), code(respType::NotAuthorized));
}

TEST_F(RelayTest, APostOfThisProcessIsDeliveredAtTheEndOfItsRouteOnlyWhenAuthorised) {
    Inbox<std::wstring> delivered;
    addHintWorker(L"Watch", delivered);
    static bool accept;
    const auto judge = [](const Message&) { return accept; };
    for (const auto& [hook, accepts, hint] :
         {std::tuple{+judge, false, L"refused"}, {nullptr, true, L"unjudged"}, {+judge, true, L"accepted"}}) {
        const ScopedHook scope{AuthorizeMessageHook, hook};
        accept = accepts;
        mesh().PostMsg((here + L"Watch").c_str(), hint);
    }
    EXPECT_EQ(delivered.take(), L"accepted");
    EXPECT_TRUE(delivered.empty());
}

TEST_F(RelayTest, OnlyAnAdministratorMayNameALocalProcess) {
    ScriptedLink target;
    ASSERT_TRUE(target.accept(9, false, {{L"exe", L"app"}, {L"session", L"2"}, {L"pid", L"44"}}));
    ScriptedLink localAnonymous;
    ASSERT_TRUE(localAnonymous.accept(9, true));
    ScriptedLink localAdministrator;
    ASSERT_TRUE(acceptAdministrator(localAdministrator));
    ScriptedLink remoteAdministrator;
    ASSERT_TRUE(acceptAdministrator(remoteAdministrator, false));

    const auto expectRefusal = [](ScriptedLink& sender, const wchar_t* queue, const wchar_t* line) {
        const LogCapture log;
        EXPECT_EQ(sender.peer.ask(queue, L"H").value().result(), code(respType::RoutingFailed)) << queue;
        EXPECT_TRUE(log.has(line, kWarn)) << queue << log.dump();
    };
    const auto expectDelivery = [&](ScriptedLink& sender, const std::wstring& queue) {
        sender.peer.send({.kind = wire::kRequest, .queue = queue + L",Back", .id = L"id1"});
        respondRouted(target.peer, target.peer.receive().value());
        EXPECT_EQ(sender.peer.receive().value().queue, queue + L",Back");
    };

    expectRefusal(localAnonymous, L"[app\\2]Q", L"Local routing cannot be impersonated");
    expectRefusal(remoteAdministrator, L"[app\\2]Q", L"Local routing on a remote channel");
    for (const wchar_t* nobody : {L"[APP\\2]Q", L"[app\\3]Q", L"[app\\2\\45]Q", L"[\\Echo]Q"}) {
        expectRefusal(localAdministrator, nobody, L"Unable to locate route");
    }
    {
        const LogCapture log;
        ChannelPair user;
        ASSERT_TRUE(connectWithSspi(user));
        post(*user.client, L"[app\\2]Q", L"H");
        EXPECT_TRUE(log.waitFor(L"Local routing for non admin user", kWarn));
    }
    expectDelivery(localAdministrator, L"[app\\2]Q");
    expectDelivery(localAdministrator, L"[app\\2\\44]Q");
    expectDelivery(remoteAdministrator, L"[app\\2]TraceServer");
    settings.setDword(L"Node Manager\\AllowRemoteToLocalRouting", 1);
    expectDelivery(remoteAdministrator, L"[app\\2]Q");
}

TEST_F(RelayTest, AWorkerOfAnotherProcessIsReachedThroughItsPlaceholder) {
    ScriptedLink owner;
    ASSERT_TRUE(owner.accept(9, false, {{L"exe", L"app"}}));
    for (const auto& [name, flags] : {std::pair{L"Open", kWorkerWhiteListed}, std::pair{L"Closed", kWorkerPooled}}) {
        WorkerSpec spec;
        spec.name = spec.ownerName = name;
        spec.flags = flags;
        spec.owningChannel = owner.channel;
        ASSERT_TRUE(InstallWorker(makeRef<Worker>(std::move(spec))));
    }

    EXPECT_EQ(origin.peer.ask(L"[local]Closed", L"H").value().result(), code(respType::NotAuthorized));
    request(L"Open");
    respondRouted(owner.peer, owner.peer.receive().value(), {{L"from", L"owner"}});
    EXPECT_EQ(origin.peer.receive().value().get(L"from"), L"owner");
}

/// A process in a session, which reaches the rest of its machine through the node manager.
class SessionSideTest : public ChannelTest {
protected:
    SessionSideTest() : ChannelTest{{.flags = kStartSessionSide, .ready = false}} {}
};

TEST_F(SessionSideTest, ARequestToThisMachineHearsOfTheLossOfTheSessionChannel) {
    EXPECT_EQ(ask(L"[]Q").result, respType::RoutingFailed);
    ScriptedLink nodeManager;
    ASSERT_TRUE(nodeManager.connect());
    g_messaging->sessionChannel = nodeManager.channel;

    const Pending request{L"[]Q"};
    EXPECT_THAT(nodeManager.peer.receive().value().queue, StartsWith(L"Q,Relaymesh_"));
    nodeManager.channel->Abort();
    EXPECT_EQ(request.answer().result, respType::ShuttingDown);
    g_messaging->sessionChannel.reset();

    EXPECT_EQ(ask(OwnRouteName() + L"Echo").result, respType::Ok);
}

}  // namespace
