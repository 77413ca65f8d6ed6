// What a handler and the filters do with messages that leave or reach the process, seen from a scripted peer.
#include <gmock/gmock.h>

#include <thread>

#include "libs/common/scope_exit.h"
#include "messaging/messaging_state.h"
#include "messaging/routing/route_lookup.h"
#include "tests/messaging/scripted_filter.h"
#include "tests/messaging/sender.h"
#include "tests/support/log_capture.h"
#include "tests/support/pair_channel.h"
#include "tests/support/registry_fixture.h"

namespace CORE {
namespace {

using namespace support;
using testing::ElementsAre;
using testing::StartsWith;

// For workers that must accept requests arriving over a channel. Inner below goes without it, as
// it is addressed only from within the process.
constexpr unsigned long kOpenToPeers = kWorkerWhiteListed;

/// A running framework with two channels that it has opened.
struct Linked {
    explicit Linked(const StartOptions& options = {}) {
        // Has to be stored before the framework starts and the links connect, which is why running
        // is an optional that is filled here and not in the member list.
        settings.set(L"Authenticate\\AuthPackagesOutgoing", L"NONE");
        running.emplace(options);
        EXPECT_TRUE(link.connect() && other.connect());
    }

    /// The next message that reaches the first peer.
    wire::Message sent() { return link.peer.receive().value_or(wire::Message{}); }

    // Declared ahead of the framework and the links, so the settings outlast both when the members
    // are destroyed in reverse order.
    RegistryFixture settings;
    std::optional<RunningFramework> running;
    ScriptedLink link;
    ScriptedLink other;
    MessageChannel* const channel = link.channel.get();
};

TEST(Peer, OnlyTheOneThatWasAskedMayAnswerExceptInTheClient) {
    for (const wchar_t* program : {L"test", L"QVCL"}) {
        const LogCapture log;
        Linked linked{{.name = program}};
        const Pending pending{L"Q", L"H", {}, {.channel = linked.channel}};
        const wire::Message request = linked.sent();
        // The second peer answers with the first one's request, so id and queue are right and only
        // the channel is wrong.
        linked.other.peer.respond(request, respType::QueuePaused);
        // Under this program name the answer from the other channel counts, and the request is
        // already over with QueuePaused.
        if (program == std::wstring_view{L"QVCL"}) {
            EXPECT_EQ(pending.answer().result, respType::QueuePaused);
            continue;
        }
        // Waits until the wrong answer has been turned away. Without this the right one might
        // arrive first, and an Ok would prove nothing.
        ASSERT_TRUE(log.waitFor(L"ResponseHandler: RESPONSE RECEIVED FROM THE WRONG CHANNEL IS NOT ALLOWED", kInfo));
        linked.link.peer.respond(request, respType::Ok);
        EXPECT_EQ(pending.answer().result, respType::Ok);
    }
}

TEST(Peer, ALostChannelEndsTheRequestsOfEveryHandlerAfterTheirFragments) {
    Journal journal;
    Journal untouched;
    Signal gate;
    GatedJournal gated{gate, journal};
    Linked linked;
    Sender host;
    // Used as a sender only; its queue name keeps it from matching the requests of this test.
    const auto filter = addFilter({.queue = L"Nothing"});

    filter->SendAsyncMsg(L"Q", L"H", {}, GatedJournal::onFinal, GatedJournal::onFragment, &gated, linked.channel);
    const wire::Message request = linked.sent();
    EXPECT_THAT(request.queue, StartsWith(L"Q,Filter2000"));
    linked.link.peer.respond(request, 0, {{L"Progress", L"1"}}, wire::kFragment);
    // The fragment's callback is now held at the gate, so the channel is lost while that callback
    // is still running.
    ASSERT_TRUE(gated.entered.wait());
    // Goes out by the other channel, so the loss of the first must not end it.
    host.SendAsyncMsg(L"Q", L"H", {}, noteResult, nullptr, &untouched, linked.other.channel.get());

    const std::jthread peer{[&] {
        // The host's request is taken off the wire first, so the channel closes only once that
        // request is under way.
        linked.sent();
        linked.link.peer.close();
    }};
    PropertyBag response;
    EXPECT_EQ(host.SendMsg(L"Q", L"H", {}, response, nullptr, nullptr, linked.channel, kDeadlineMs),
              respType::ShuttingDown);
    // Opened only after the host's request has failed. The filter's own ShuttingDown has to queue
    // up behind the fragment, which gives 1 and then ShuttingDown.
    gate.set();
    EXPECT_THAT(journal.await(2), ElementsAre(L"1", L"ShuttingDown"));
    EXPECT_TRUE(untouched.entries().empty());
    // Losing its own channel ends the remaining request too, and the wait lets its callback report
    // before the test is over.
    linked.other.peer.close();
    untouched.await(1);
}

TEST(Peer, ATimeoutSendsACancelAndARoutedRequestNotesItsWayBack) {
    Linked linked;
    // With a limit of 0 the wait ends at once, but the request has already left, so the peer sees
    // it and then a cancel with the same id.
    EXPECT_EQ(ask(L"[HOSTB]Q", L"H", {}, {.channel = linked.channel, .timeoutMs = 0}).result, respType::Timeout);
    const wire::Message request = linked.sent();
    // For a target on another host, the response queue after the comma starts with this process's
    // own route, so that the answer can find its way back.
    EXPECT_THAT(request.queue, StartsWith((wstr{L"[HOSTB]Q,"} + OwnRouteName() + L"Relaymesh_").c_str()));
    EXPECT_EQ(request.id.size(), 36u);

    const wire::Message cancel = linked.sent();
    EXPECT_EQ(cancel.kind, wire::kCancel);
    EXPECT_EQ(cancel.id, request.id);
}

TEST(Peer, AnAutoQueueLeavesByTheSessionChannel) {
    Linked linked;
    const auto setSessionChannel = [](MessageChannel* channel) {
        const coresync lock{g_messaging->channelListLock};
        g_messaging->sessionChannel = Ref<MessageChannel>::share(channel);
    };
    MessageHandler::AddLocalAutoQueueRouting(L"Auto", true);
    // Both the routing entry and the channel are kept in state that other tests share, so they are
    // taken back however the test ends.
    const ScopeExit restore{[&] {
        MessageHandler::AddLocalAutoQueueRouting(L"Auto", false);
        setSessionChannel(nullptr);
    }};
    // The queue is listed but there is no session channel yet, and no local worker either.
    EXPECT_EQ(ask(L"Auto").result, respType::NoQueueHandler);

    setSessionChannel(linked.channel);
    // This post must not leave the process. It goes first, so the fact that listed is the next
    // message on the wire shows that it stayed. AUTO also shows that case is ignored.
    mesh().PostMsg(L"Local", L"stays");
    mesh().PostMsg(L"AUTO", L"listed");
    EXPECT_EQ(linked.sent().hint, L"listed");
    // With this flag even a queue that is not listed leaves by the session channel. It is cleared
    // straight after the post.
    g_messaging->startFlags |= kStartAnnounceWorkers;
    mesh().PostMsg(L"Local", L"all");
    g_messaging->startFlags &= ~kStartAnnounceWorkers;
    EXPECT_EQ(linked.sent().hint, L"all");
}

TEST(Peer, AWorkItemPassesOnTheLanguageAndIdentityOfItsSender) {
    Linked linked;
    Journal journal;
    addWorker(L"Inner", [&](Call& call) {
        // The pid tells whose identity the request carries: set for the peer, 0 for this process.
        journal.note(call.request.get(L"LanguageId", L"no language") + (call.item.msgPid() ? L", the peer" : L", us"));
        return true;
    });
    addWorker(
        L"Outer",
        [&](Call& call) {
            const PropertyBag empty;
            // Sent on behalf of the peer whose request is being handled, so Inner sees that peer's
            // pid.
            call.item.SendMsg(L"Inner", L"H", empty);
            // The longer call ends with an argument that makes the request go out under the
            // process's own identity. In neither case does the language show up in the bag of a
            // local request.
            call.item.SendMsg(L"Inner", L"H", empty, call.response, nullptr, nullptr, nullptr, INFINITE, nullptr,
                              nullptr, true, nullptr, nullptr, true);
            call.item.SendAsyncMsg(L"Q", L"H", empty, nullptr, nullptr, nullptr, linked.channel);
            // Brings a language of its own, and 7 must not be replaced by the sender's 1049. The
            // request before it has none and gets 1049.
            call.item.PostMsg(L"Q", L"H", bagOf({{L"LanguageId", L"7"}}), linked.channel);
            // The language is added to what is sent, not to the caller's bag.
            EXPECT_EQ(empty.size(), 0u);
            return true;
        },
        kOpenToPeers);
    // Any pid but 0 will do, and it must be set before the peer asks.
    linked.other.channel->security().peer.pid = 44;

    ASSERT_TRUE(linked.other.peer.ask(L"Outer", L"H", {{L"LanguageId", L"1049"}}));
    EXPECT_THAT(journal.entries(), ElementsAre(L"no language, the peer", L"no language, us"));
    const wire::Message request = linked.sent();
    EXPECT_THAT(request.queue, StartsWith(L"Q,Outer_"));
    EXPECT_EQ(request.get(L"LanguageId"), L"1049");
    EXPECT_EQ(linked.sent().get(L"LanguageId"), L"7");
}

TEST(Peer, AFiltersTagGoesOutWithTheRequestAndComesBackWithEachResponse) {
    RegistryFixture settings;
    settings.set(L"Authenticate\\AuthPackagesOutgoing", L"NONE");
    // Needed here in addition to the outgoing setting, because this process is also the accepting
    // end.
    settings.set(L"Authenticate\\AuthPackagesIncoming", L"NONE");
    Journal journal;
    const RunningFramework running;
    ChannelPair pair;
    ASSERT_TRUE(pair.connect());
    // Gives Ok only for an empty bag, so the filter's tag must have been removed before the worker
    // is called.
    addWorker(
        L"Talks", [](Call& call) { return call.request.size() == 0 && call.item.SendProgress(L"1"); }, kOpenToPeers);

    // Both ends of the channel are in this process, so the filter is shown the request twice.
    const auto filter =
        addFilter({.queue = L"Talks",
                   .onRequest =
                       [](ScriptedFilter::Request& request) {
                           // Marks each of the two sightings with its direction, LocalToRemote
                           // when leaving and RemoteToLocal when arriving.
                           const auto seen = bagOf({{L"as", MessageFilter::msgTypeName(request.direction)}});
                           request.filter.wantResponse(&seen);
                       },
                   .onResponse =
                       [&](ScriptedFilter::Response& response) {
                           // Each response must bring back the context from its own side; a mix-up
                           // of the two would show as unequal names.
                           EXPECT_STREQ(response.context->get(L"as"), MessageFilter::msgTypeName(response.direction));
                           journal.note(response.context->get(L"as") + (response.final ? L" final" : L" part"));
                       }});
    const Answer answer = ask(L"Talks", L"H", {}, {.channel = pair.client.get()});
    EXPECT_EQ(answer.result, respType::Ok);
    // The tag is gone from the response as well, so the sender does not see it.
    EXPECT_EQ(answer.bag.size(), 0u);
    // Two directions times a part and a final make four entries. The test does not count on an
    // order between the two ends.
    EXPECT_THAT(journal.entries(), testing::UnorderedElementsAre(L"RemoteToLocal part", L"RemoteToLocal final",
                                                                 L"LocalToRemote part", L"LocalToRemote final"));
}

TEST(Peer, OnlyARoutedFilterSeesAForwardedRequestAndItsAnswerGoesBack) {
    Linked linked;
    // Gives the second link the name that [hostb] refers to, so requests from the first peer are
    // forwarded there.
    linked.other.channel->security().peer.machine = L"hostb";
    // Not marked as routed, so a request that is just passing through must not reach it.
    const auto plain = addFilter({.onRequest = [](ScriptedFilter::Request&) { ADD_FAILURE(); }});
    const auto routed = addFilter({.routed = true, .onRequest = [](ScriptedFilter::Request& request) {
                                       EXPECT_EQ(request.direction, MessageFilter::bypassRouted);
                                       request.filter.responseFragment({});
                                       if (request.hint == L"Stop") request.filter.respond({}, respType::QueuePaused);
                                   }});

    // The filter's fragment goes back to the peer that asked, ahead of the final answer, so it is
    // the first thing ask returns.
    EXPECT_EQ(linked.link.peer.ask(L"[hostb]Q", L"Stop").value().kind, wire::kFragment);
    EXPECT_EQ(linked.sent().result(), respType::QueuePaused);

    // The filter sends a fragment but no final response, so the request travels on to the second
    // peer.
    EXPECT_EQ(linked.link.peer.ask(L"[hostb]Q", L"Pass").value().kind, wire::kFragment);
    const wire::Message forwarded = linked.other.peer.receive().value();
    EXPECT_EQ(forwarded.hint, L"Pass");
    // The route is gone from the target, which is now plain Q, and the way back stands behind the
    // comma.
    EXPECT_THAT(forwarded.queue, StartsWith(L"Q,[hostb][["));
}

}  // namespace
}  // namespace CORE
