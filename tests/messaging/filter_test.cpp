/*
 * Runs requests through a live framework in which scripted filters stand in front of echoing
 * workers, and judges the outcome by what comes back and by what was noted on the way. The fixture
 * registers the worker Svc, the tests add their filters with addFilter, and a filter stays
 * registered while the handle it returned is held. Messages are then sent with ask, PostMsg,
 * Pending or a Sender. The journal served tells what reached the worker, and journal what the
 * callbacks saw, so a request that a filter stopped shows up as a missing entry in served. The
 * last tests cover polled responses and canned answers that travel inside a request.
 */
#include <gmock/gmock.h>

#include <thread>

#include "libs/common/scope_exit.h"
#include "messaging/filters/async_poll_filter.h"
#include "messaging/handler/response_routing.h"
#include "messaging/messaging_state.h"
#include "tests/messaging/scripted_filter.h"
#include "tests/messaging/sender.h"
#include "tests/support/log_capture.h"

namespace CORE {
namespace {

using namespace support;
using testing::ElementsAre;
using Request = ScriptedFilter::Request;
using Response = ScriptedFilter::Response;

class Filters : public FrameworkTest {
protected:
    Filters() {
        addWorker(
            L"Svc",
            [this](Call& call) {
                // Noted before the echo, so an entry proves that the request got past the filters,
                // whatever becomes of its response.
                served.note(call.hint);
                return echo(call);
            },
            kWorkerSerial);
    }

    Journal served;
    Journal journal;
    // Holds a filter's callback open until the test has done something beside it.
    Signal gate;
};

// The four are added as odd, low, high, normal, but run as high, normal, odd, low. Rank 7 has no
// name of its own and still lands between normal and low, although that filter is the oldest.
// Responses pass the same chain from its far end.
TEST_F(Filters, RunByPriorityThenAgeAndBackwardsForResponses) {
    const auto noting = [&](const wchar_t* name, int rank) {
        return addFilter({.rank = static_cast<MessageFilter::priority>(rank),
                          .onRequest =
                              [=, this](Request& request) {
                                  journal.note(name);
                                  // A filter with a request callback is shown the response only if
                                  // it asks here; without this line none of the entries ending in
                                  // < would appear.
                                  request.filter.wantResponse();
                              },
                          .onResponse = [=, this](Response&) { journal.note(wstr{name} + L'<'); }});
    };
    // The array keeps the handles, and so the filters, alive until the request has been answered.
    const std::array filters{noting(L"odd", 7), noting(L"low", 2), noting(L"high", 0), noting(L"normal", 1)};
    EXPECT_EQ(ask(L"Svc").result, respType::Ok);
    EXPECT_THAT(journal.entries(),
                ElementsAre(L"high", L"normal", L"odd", L"low", L"low<", L"odd<", L"normal<", L"high<"));
}

TEST_F(Filters, MatchWholeNamesOrWildcardsIgnoringCase) {
    addWorker(L"Svc2", echo);
    // The question mark stands for one character that must be there, so Get alone is not matched
    // while getinfo is. The pattern covers the whole hint, which rules out xGetInfo, and Svc does
    // not take in Svc2.
    const auto filter =
        addFilter({.queue = L"Svc", .hint = L"Get?*", .onRequest = [](Request& r) { r.filter.dropRequest(); }});
    const std::tuple<const wchar_t*, const wchar_t*, bool> cases[] = {{L"SVC", L"getinfo", true},
                                                                      {L"Svc2", L"GetInfo", false},
                                                                      {L"Svc", L"Get", false},
                                                                      {L"Svc", L"xGetInfo", false}};
    for (const auto& [queue, hint, dropped] : cases) {
        // A request that a filter drops is answered as if nobody served the queue, while one that
        // slips past is echoed with Ok.
        EXPECT_EQ(ask(queue, hint).result, dropped ? respType::NoQueueHandler : respType::Ok) << queue << ' ' << hint;
    }
}

TEST_F(Filters, RewriteARequestOnceAndLaterOnesSeeTheResult) {
    // Turns down whatever it gets, so an Ok answer has to come from Svc, after the rewrite.
    addWorker(L"Old", [](Call&) { return false; });
    // Names no queue or hint and so matches the request in either form. The single entry Old in
    // the journal shows that the changed target does not send the request through the filters a
    // second time.
    const auto rewriter = addFilter({.rank = MessageFilter::High, .onRequest = [&](Request& request) {
                                         journal.note(request.target);
                                         request.target = L"Svc";
                                         request.hint = L"Rewritten";
                                         request.bag.add(L"by", L"filter");
                                     }});
    uint8_t lent[] = {1, 2};
    // Matches only the new queue and hint, so it runs only if later filters are matched against
    // the rewritten request.
    const auto lender = addFilter({.queue = L"Svc", .hint = L"Rewritten", .onRequest = [&](Request& request) {
                                       // The false lends the bytes without a copy, so lent is
                                       // still the filter's own memory here.
                                       request.attachment.set(lent, sizeof lent, false);
                                   }});
    // Runs after the lender and overwrites its memory. The answer must still hold 1, 2 and not 9,
    // 2, so the bytes have to be copied before the next filter gets its turn.
    const auto spoiler = addFilter({.rank = MessageFilter::Low, .onRequest = [&](Request&) { lent[0] = 9; }});

    const Answer answer = ask(L"Old");
    EXPECT_EQ(answer.result, respType::Ok);
    EXPECT_STREQ(answer.bag.get(L"by"), L"filter");
    EXPECT_THAT(answer.attachment, ElementsAre(1, 2));
    EXPECT_THAT(served.entries(), ElementsAre(L"Rewritten"));
    EXPECT_THAT(journal.entries(), ElementsAre(L"Old"));
}

TEST_F(Filters, AnswerOrDropInTheWorkersPlace) {
    const auto answerer =
        addFilter({.hint = L"Answer", .onRequest = [](Request& request) {
                       MsgBinary bytes{"ab", 2, true};
                       request.filter.responseFragment(bagOf({{L"part", L"1"}}));
                       // The response takes over the contents of bytes, which leaves it empty for
                       // the caller.
                       request.filter.respond(bagOf({{L"by", L"filter"}}), respType::QueuePaused, &bytes, true);
                       EXPECT_TRUE(bytes.empty());
                       // The response above was final. Neither this fragment nor the drop after it
                       // may change anything, hence one fragment in the answer and the result
                       // QueuePaused.
                       request.filter.responseFragment({});
                       request.filter.dropRequest();
                   }});
    const auto dropper = addFilter({.hint = L"Drop", .onRequest = [&](Request& request) {
                                        journal.note(request.wantsResponse ? L"request" : L"post");
                                        request.filter.dropRequest();
                                    }});
    // Has no request callback and sees the responses all the same, those made by other filters
    // included.
    const auto watcher = addFilter({.rank = MessageFilter::High, .onResponse = [&](Response& response) {
                                        journal.note(response.final ? L"final" : L"fragment");
                                    }});
    dropper->dropRequest();  // outside a callback there is nothing to drop

    const Answer answer = ask(L"Svc", L"Answer");
    EXPECT_EQ(answer.result, respType::QueuePaused);
    EXPECT_STREQ(answer.bag.get(L"by"), L"filter");
    EXPECT_THAT(answer.attachment, ElementsAre('a', 'b'));
    EXPECT_EQ(answer.fragments.size(), 1u);

    // A dropped post leaves just the entry post, since no one waits for a response. The dropped
    // request after it adds request and then final, for the NoQueueHandler that its sender gets.
    mesh().PostMsg(L"Svc", L"Drop");
    EXPECT_EQ(ask(L"Svc", L"Drop").result, respType::NoQueueHandler);
    EXPECT_THAT(journal.entries(), ElementsAre(L"fragment", L"final", L"post", L"request", L"final"));
    EXPECT_TRUE(served.entries().empty());
}

TEST_F(Filters, SeeAndChangeTheResponsesThatTheyAskedFor) {
    // Its request callback does not ask for the response, so its response callback must not run.
    const auto bystander = addFilter({.onRequest = [](Request&) {}, .onResponse = [](Response&) { ADD_FAILURE(); }});
    const auto filter =
        addFilter({.onRequest =
                       [](Request& request) {
                           PropertyBag context = bagOf({{L"note", L"asked"}});
                           request.filter.wantResponse(&context);
                           PropertyBag later = bagOf({{L"note", L"asked again"}});
                           request.filter.wantResponse(&later);  // the first call decides
                           // The response callback still reads asked, so the context must not
                           // depend on the bag that was passed in.
                           context.clear();
                       },
                   .onResponse =
                       [](Response& response) {
                           // Puts together queue, hint, context and direction, which gives "Svc H
                           // asked LocalToLocal" for the request below.
                           response.bag.add(L"seen", response.queue + L' ' + response.hint + L' ' +
                                                         response.context->get(L"note") + L' ' +
                                                         MessageFilter::msgTypeName(response.direction));
                           response.attachment.append("x", 1);
                       }});
    const Answer answer = ask(L"Svc", L"H");
    EXPECT_STREQ(answer.bag.get(L"seen"), L"Svc H asked LocalToLocal");
    EXPECT_THAT(answer.attachment, ElementsAre('x'));
    EXPECT_STREQ(MessageFilter::msgTypeName(static_cast<MessageFilter::msgtype>(7)), L"<UNKNOWN>");
}

TEST_F(Filters, AnExceptionAnswersError) {
    // Thrown on the way in, so the worker is never reached: Early is missing from served.
    const auto early = addFilter({.hint = L"Early", .onRequest = [](Request&) { throw coreException(L"on purpose"); }});
    // Thrown on the way back, after the worker has echoed the request. The type does not matter,
    // an int ends in Error just as a coreException does.
    const auto late = addFilter({.hint = L"Late", .onResponse = [](Response&) { throw 1; }});
    EXPECT_EQ(ask(L"Svc", L"Early").result, respType::Error);
    const Answer unfiltered = ask(L"Svc", L"Late", bagOf({{L"secret", L"1"}}));
    EXPECT_EQ(unfiltered.result, respType::Error);
    // The echo carried secret, but the filter failed before it was done with the response. The
    // sender must get the bare error and not the contents that went unfiltered.
    EXPECT_EQ(unfiltered.bag.size(), 0u);
    EXPECT_EQ(ask(L"Svc", L"Fine").result, respType::Ok);
    EXPECT_THAT(served.entries(), ElementsAre(L"Late", L"Fine"));
}

TEST_F(Filters, ACallbackMaySendWhileAnotherThreadRemovesAFilter) {
    addWorker(L"Front", echo);
    Signal entered;
    const auto watcher = addFilter({.queue = L"Svc", .onRequest = [&](Request& r) { journal.note(r.hint); }});
    // Matches any queue, so its own inner request to Svc would come back to it if filters were
    // shown what they send. The watcher, another filter, does see that request.
    const auto asker = addFilter({.onRequest = [&](Request& request) {
        ASSERT_STREQ(request.target, L"Front") << "a filter is not shown its own requests";
        entered.set();
        EXPECT_TRUE(gate.wait());
        PropertyBag inner;
        request.filter.SendMsg(L"Svc", L"Inner", bagOf({{L"a", L"1"}}), inner);
        request.filter.respond(inner);
    }});
    auto unrelated = addFilter({.queue = L"Elsewhere"});

    const Pending outer{L"Front"};
    ASSERT_TRUE(entered.wait());
    // The asker's callback is sitting at the gate, which opens only on the next line. The removal
    // must therefore finish without waiting for callbacks of other filters, or the gate would not
    // open in time.
    unrelated.reset();
    gate.set();
    EXPECT_STREQ(outer.answer().bag.get(L"a", L""), L"1");
    EXPECT_THAT(journal.entries(), ElementsAre(L"Inner"));
}

TEST_F(Filters, TheLastReleaseEndsACallbacksWaitAndOutlastsIt) {
    Journal silent;
    addSilentWorker(L"Silent", silent);
    auto filter =
        addFilter({.queue = L"Svc", .onRequest = [&](Request& request) {
                       journal.note(MessageHandler::respTypeName(request.filter.SendMsg(L"Silent", L"H", {})));
                   }});
    const Pending request{L"Svc"};
    // Makes sure that the callback's own request has arrived and gone unanswered before the filter
    // is released.
    silent.await(1);
    // Two things happen within this call: the callback's SendMsg ends with Error, and the callback
    // runs to its end. The journal can be read right after it for that reason, and the outer
    // request then goes on to Svc and gets its Ok.
    filter.reset();
    EXPECT_THAT(journal.entries(), ElementsAre(L"Error"));
    EXPECT_EQ(request.answer().result, respType::Ok);
    // Waits for a second entry before silent, a local that the worker was given, goes out of
    // scope.
    silent.await(2);
}

TEST_F(Filters, ComeAndGoUnderTraffic) {
    // The destructors of the threads ask them to stop and join them at the end of the test.
    std::vector<std::jthread> traffic;
    for (int i = 0; i < 3; ++i) {
        traffic.emplace_back([](const std::stop_token& stop) {
            while (!stop.stop_requested()) ASSERT_EQ(ask(L"Svc").result, respType::Ok);
        });
    }
    // A failed assertion ends its traffic thread, and served might then stop growing. HasFailure
    // keeps this loop from running forever in that case.
    while (served.entries().size() < 1000 && !HasFailure()) {
        // Each call of entries copies the whole journal under its lock, so a hundred filters come
        // and go between two looks.
        for (int i = 0; i < 100; ++i) makeRef<AsyncPollFilter>().reset();
    }
}

TEST_F(Filters, PolledResponsesWaitForThePollingThread) {
    // The hook below is a lambda without captures and reaches the journal through this pointer,
    // which is set anew on each run because the journal belongs to one fixture object.
    static Journal* notified = nullptr;
    notified = &served;
    g_messaging->pollNotify = [](const wchar_t* queue) { notified->note(queue); };
    const ScopeExit restore{[] { g_messaging->pollNotify = nullptr; }};
    const auto filter = makeRef<AsyncPollFilter>();
    // Succeeds only on an empty bag, so an Ok also shows that the __ispoll__ entry was taken out
    // before the worker saw the request.
    addWorker(
        L"Talks", [](Call& call) { return call.request.size() == 0 && call.item.SendProgress(L"1"); }, kWorkerSerial);
    // Takes the oldest held response and routes it on the calling thread. The lock covers the
    // queue only and is released before the routing, which runs the sender's callbacks. The queue
    // must not be empty, as front has no check.
    const auto poll = [] {
        coresync lock{g_messaging->flatInterfaceLock};
        MessagePtr response = std::move(g_messaging->heldResponses.front());
        g_messaging->heldResponses.pop_front();
        lock.unlock();
        return RouteResponsePolled(std::move(response));
    };
    {
        Sender sender;
        // Each request yields a fragment and a final response, so the two leave four held.
        for (int i = 0; i < 2; ++i) {
            sender.SendAsyncMsg(L"Talks", L"H", bagOf({{L"__ispoll__", L"TRUE"}}), noteResult, noteFragment, &journal);
        }
        // Not marked for polling, so it is answered directly. The worker is serial, so by then it
        // is done with both earlier requests.
        EXPECT_EQ(ask(L"Talks").result, respType::Ok);
        EXPECT_TRUE(journal.entries().empty());
        // In this test served takes the notifications. One is enough for all four responses, as it
        // is not repeated while some are waiting.
        EXPECT_THAT(served.entries(), ElementsAre(L"Talks"));

        ASSERT_EQ(g_messaging->heldResponses.size(), 4u);
        // Delivers both responses of the first request, in order. Those of the second stay held
        // while the sender goes away at the end of the block.
        EXPECT_TRUE(poll() && poll());
        EXPECT_THAT(journal.entries(), ElementsAre(L"1", L"Ok"));
    }
    // The sender is gone, so routing must report false. Because the first poll gives false, the
    // second one runs too and empties the queue.
    EXPECT_FALSE(poll() || poll());
}

// ---- Test data ----

PropertyBag withCannedAnswer(const wchar_t* queue, const wchar_t* hint, respType result) {
    // Builds the nesting from the inside out: the tag holds a bag of queues, a queue holds a bag
    // of hints, and a hint holds the result and the response bag. For Svc, Canned and
    // NotAuthorized, a request sent to Svc with the hint Canned gets NotAuthorized and from=can.
    PropertyBag answer;
    answer.setInt(L"ResponseCode", result);
    answer.setBag(L"ResponseBag", bagOf({{L"from", L"can"}}), true);
    PropertyBag byHint;
    byHint.setBag(hint, answer, true);
    PropertyBag byQueue;
    byQueue.setBag(queue, byHint, true);
    PropertyBag request;
    request.setBag(L"__RMX_MSG_TEST_FILTER_DATA_TAG__", byQueue, true);
    return request;
}

TEST_F(Filters, TestDataAnswersWhatTheHandlerOfItsRequestSends) {
    const LogCapture log;
    addWorker(L"Nested", [](Call& call) { return call.request.size() == 0; });
    addWorker(L"Tested", [&](Call& call) {
        EXPECT_EQ(call.request.size(), 0u);
        // The data names only the hint Canned, so this one goes to the real worker and is the sole
        // entry in served.
        EXPECT_EQ(call.item.SendMsg(L"Svc", L"Other", {}), respType::Ok);
        // Brings test data of its own while other data is in force. The request itself succeeds,
        // but the new data is refused with a log entry, so the next send still gets NotAuthorized
        // and not Timeout.
        EXPECT_EQ(call.item.SendMsg(L"Nested", L"H", withCannedAnswer(L"Svc", L"Canned", respType::Timeout)),
                  respType::Ok);
        journal.note(MessageHandler::respTypeName(call.item.SendMsg(L"Svc", L"Canned", {}, call.response)));
        return true;
    });
    const Answer answer = ask(L"Tested", L"H", withCannedAnswer(L"Svc", L"Canned", respType::NotAuthorized));
    EXPECT_STREQ(answer.bag.get(L"from", L""), L"can");
    EXPECT_THAT(journal.entries(), ElementsAre(L"NotAuthorized"));
    EXPECT_THAT(served.entries(), ElementsAre(L"Other"));
    EXPECT_TRUE(log.has(L"Recursive msg bound test not supported", kError));
}

TEST(TestData, EndsWithTheHandlerEvenWhenNothingIsAnswered) {
    // Declared before the framework so that it outlives the worker that writes to it.
    Journal served;
    const RunningFramework running{{.threads = 1}};
    addWorker(L"Svc", [&](Call& call) { return served.note(call.hint), true; });
    // The handler sends nothing, so the answer prepared for Next is not used up while the data is
    // in force.
    mesh().PostMsg(L"Svc", L"Brings", withCannedAnswer(L"Svc", L"Next", respType::NotAuthorized));
    // Would come back as NotAuthorized if the data had outlived the handler it was meant for.
    EXPECT_EQ(ask(L"Svc", L"Next").result, respType::Ok);
    EXPECT_THAT(served.entries(), ElementsAre(L"Brings", L"Next"));
}

}  // namespace
}  // namespace CORE
