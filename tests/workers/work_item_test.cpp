// What a work item can do with its request: answer it late, in parts or not at all, pass it on, and lose it.
#include <relaymesh/coreportable.h>

#include <atomic>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/workers/scripts.h"

namespace {

using namespace CORE;
using namespace support;
using testing::ElementsAre;

using WorkItems = FrameworkTest;

/// An abort handler that ends the kept item and tells the test.
std::function<void(WorkItem&)> stopping(Signal& aborted) {
    // The signal is held by reference and must outlive the worker. It is set after the stop, so a
    // test that it wakes finds the item already ended.
    return [&aborted](WorkItem& item) {
        item.StopKeepWorkItem(false);
        aborted.set();
    };
}
using ItemsOf = EachKind;
INSTANTIATE_TEST_SUITE_P(, ItemsOf, testing::Values(kWorkerPooled, kWorkerSerial), kindName);

TEST_P(ItemsOf, KeptRequestsAreAnsweredWhenTheyAreStopped) {
    const LogCapture log;
    Keeper keeper;
    addWorker(L"Keeper", keeper.handler(), GetParam());
    const Pending first{L"Keeper"};
    // `item(0)` waits until the first request is kept, so the second one, sent afterwards, is
    // surely at index 1. The extra reference lets the test use the item after its stop and holds
    // back its response.
    auto firstItem = Ref<WorkItem>::share(&keeper.item(0));
    const Pending second{L"Keeper"};

    // Stopped without a bag, the item answers with what the handler left in its response; `false`
    // becomes the result Error.
    keeper.item(1).StopKeepWorkItem(false);
    EXPECT_EQ(second.answer().result, respType::Error);
    EXPECT_EQ(text(second.answer().bag, L"left by"), L"handler");

    EXPECT_TRUE(firstItem->SendProgress(L"half"));
    // Keeping an item that is already kept succeeds but does not nest: the one stop below ends it,
    // and the stop after that is ignored with a log entry.
    EXPECT_TRUE(firstItem->KeepWorkItem());
    PropertyBag answer = bagOf({{L"left by", L"owner"}});
    firstItem->StopKeepWorkItem(true, &answer);
    // Clearing the bag must not touch the answer, which was settled when the item was stopped.
    answer.clear();
    firstItem->StopKeepWorkItem(false);
    EXPECT_EQ(log.count(L"Ignoring request to stop unkept work item."), 1U);
    EXPECT_FALSE(first.isAnswered()) << "the response leaves with the last reference";

    // Dropping the last reference is what sends the response. Until then the sender waits,
    // although the item was stopped long before.
    firstItem.reset();
    EXPECT_EQ(first.answer().result, respType::Ok);
    EXPECT_EQ(text(first.answer().bag, L"left by"), L"owner");
    EXPECT_THAT(fragmentTexts(first.answer(), L"Progress"), ElementsAre(L"half"));
}

TEST_F(WorkItems, AStopThatOvertakesTheHandlerStillDecidesTheAnswer) {
    addWorker(L"Hasty", [](Call& call) {
        call.item.KeepWorkItem();
        // Joining at once makes the order certain: the stop is complete before the handler writes
        // its own "by" and returns false. Neither of these may replace the owner's answer.
        std::jthread{[&call] {
            PropertyBag answer = bagOf({{L"by", L"owner"}});
            call.item.StopKeepWorkItem(true, &answer);
        }}.join();
        call.response.set(L"by", L"handler");
        return false;
    });
    const Answer answer = ask(L"Hasty");
    EXPECT_EQ(answer.result, respType::Ok);
    EXPECT_EQ(text(answer.bag, L"by"), L"owner");
}

TEST_P(ItemsOf, ACancelAbortsExactlyItsOwnKeptItem) {
    const LogCapture log;
    Keeper keeper;
    Journal<std::wstring> aborted;
    // The id is noted before the throw, so the journal shows that the handler ran. The framework
    // has to catch the exception and log it. As nothing stops the item here, it stays kept and the
    // test can go on using it.
    const auto onAbort = [&](WorkItem& item) {
        aborted.add(item.GetMessageId().c_str());
        throw 1;
    };
    addScriptedWorker(L"Keeper", {.onMessage = keeper.handler(), .onAbort = onAbort}, GetParam());
    const Pending cancelled{L"Keeper"};
    WorkItem& cancelledItem = keeper.item(0);
    const Pending other{L"Keeper"};
    WorkItem& otherItem = keeper.item(1);

    // The id of the other request in upper case must match nothing, as ids are compared with case.
    // That request is still answered Ok at the end.
    mesh().CancelMsg(wstr{other.id()}.toUpper());
    cancelled.cancel();
    // A repeated cancel must not call the abort handler again; the journal below holds a single
    // id.
    cancelled.cancel();
    EXPECT_EQ(cancelled.answer().result, respType::Cancelled);
    EXPECT_THAT(aborted.entries(), ElementsAre(cancelled.id().c_str()));
    EXPECT_TRUE(log.has(L"Worker: 'Keeper' caused EXCEPTION in AbortHandler", kWarn));
    EXPECT_TRUE(cancelledItem.isAborted());
    EXPECT_FALSE(cancelledItem.SendProgress(L"late"));

    // The sender already has its Cancelled, so this stop sends nothing, but the item is still kept
    // and has to be let go of.
    cancelledItem.StopKeepWorkItem(true);
    EXPECT_TRUE(log.has(L"Stopping kept work item (response=no)"));
    otherItem.StopKeepWorkItem(true);
    EXPECT_EQ(other.answer().result, respType::Ok);
}

TEST_F(WorkItems, AnItemThatWasAbortedUnawaresLearnsOfItWhenItAcceptsCancel) {
    Signal entered;
    Signal done;
    int abortCalls = 0;
    const auto onMessage = [&](Call& call) {
        entered.set();
        // The item does not accept cancels yet, so the abort only marks it and the handler has to
        // look for itself. The count is still zero after that, and an aborted item can no longer
        // be kept.
        EXPECT_TRUE(eventually([&] { return call.item.isAborted(); }));
        EXPECT_EQ(abortCalls, 0);
        EXPECT_FALSE(call.item.KeepWorkItem());
        // Accepting cancels on an item that is already aborted runs the abort handler before the
        // call returns, as the count checked on the next line shows. Switching it off and on again
        // does not repeat it.
        call.item.AcceptingCancel(true);
        EXPECT_EQ(abortCalls, 1);
        for (const bool on : {true, false, true}) call.item.AcceptingCancel(on);
        EXPECT_EQ(abortCalls, 1);
        done.set();
        return false;
    };
    addScriptedWorker(L"Busy", {.onMessage = onMessage, .onAbort = [&](WorkItem&) { ++abortCalls; }});
    const Pending request{L"Busy"};
    ASSERT_TRUE(entered.wait());
    request.cancel();
    // Waiting here also keeps the signals and the count alive for as long as the handler uses
    // them.
    EXPECT_TRUE(done.wait());
}

TEST_F(WorkItems, AbortHandlerRunsOncePerAbortHoweverOftenTheItemAcceptsCancelAfterwards) {
    constexpr DWORD kCallersLimitMs = 300;
    // Atomic, because the handler polls the count while the abort comes from outside it. In the
    // test above, the handler's own call brings the abort about.
    std::atomic<int> abortCalls = 0;
    Signal done;
    const auto onMessage = [&](Call& call) {
        call.item.AcceptingCancel(true);
        EXPECT_TRUE(eventually([&] { return abortCalls == 1; })) << "the caller's limit passed";
        for (const bool on : {true, false, true}) call.item.AcceptingCancel(on);
        done.set();
        return false;
    };
    addScriptedWorker(L"Busy", {.onMessage = onMessage, .onAbort = [&](WorkItem&) { ++abortCalls; }});
    // Nobody cancels explicitly: the caller's limit of 300 ms runs out, and that alone aborts the
    // item.
    EXPECT_EQ(ask(L"Busy", L"Test", {}, {.timeoutMs = kCallersLimitMs}).result, respType::Timeout);
    ASSERT_TRUE(done.wait());
    EXPECT_EQ(abortCalls, 1);
}

TEST_F(WorkItems, ACancelReachesWhatTheItemItselfHasAskedFor) {
    Keeper keeper;
    Signal innerAborted;
    addScriptedWorker(L"Inner", {.onMessage = keeper.handler(), .onAbort = stopping(innerAborted)}, kWorkerSerial);
    // `SendMsg` holds the outer handler until "Inner" answers, so the outer item cannot react to
    // the cancel by itself.
    addWorker(L"Outer", [](Call& call) { return call.item.SendMsg(L"Inner", L"Ask", {}) == respType::Ok; });
    const Pending request{L"Outer"};
    // Waits until "Inner" holds its request. An earlier cancel could hit the outer item before it
    // has asked for anything.
    keeper.item();
    request.cancel();
    EXPECT_TRUE(innerAborted.wait());
}

// With one thread, the first request blocks the worker at the gate, so whatever follows has to
// wait in the queue. That holds for a pooled worker as well as for a serial one.
TEST(CancelledRequest, LeavesItsQueueUnhandled) {
    for (const WorkerFlags kind : {kWorkerPooled, kWorkerSerial}) {
        Gate gate;
        Journal<std::wstring> handled;
        // Declared after the gate and the journal, the framework is destroyed before them, while
        // its worker's handler still refers to both.
        const RunningFramework running{{.threads = 1}};
        const auto handler = [&](Call& call) {
            handled.add(call.hint.c_str());
            return gate.handler()(call);
        };
        addWorker(L"Slow", handler, kind);
        const Pending first{L"Slow", L"First"};
        ASSERT_TRUE(gate.entered.wait());
        // Cancelled while "First" is still inside the handler, so this request can only be waiting
        // in the queue.
        Pending{L"Slow", L"Cancelled"}.cancel();
        gate.open.set();
        // Once "Last" is answered, the worker has gone past the cancelled request, so the journal
        // is complete and a wrongly handled hint would show in it.
        EXPECT_EQ(ask(L"Slow", L"Last").result, respType::Ok);
        EXPECT_THAT(handled.entries(), ElementsAre(L"First", L"Last"));
    }
}

TEST_P(ItemsOf, AForwardedRequestIsAnsweredOnlyByItsNewQueue) {
    Keeper target;
    addWorker(L"Target", target.handler(), kWorkerSerial);
    Signal forwarded;
    addWorker(
        L"Front",
        [&](Call& call) {
            // Not even stopping a kept item may answer in the target's place.
            call.item.KeepWorkItem();
            PropertyBag replacement = bagOf({{L"from", L"front"}});
            call.item.ForwardMessage(L"[local]Target", nullptr, L"Renamed", &replacement);
            // The target must still see "front", so the forwarded request may not depend on the
            // caller's bag after the call.
            replacement.clear();
            call.item.StopKeepWorkItem(false);
            forwarded.set();
            return true;
        },
        GetParam());

    const Pending request{L"Front", L"Original", bagOf({{L"from", L"sender"}}), {.attachment = {1, 2, 3}}};
    ASSERT_TRUE(forwarded.wait());
    // The forwarded request has to survive the removal of the worker that passed it on.
    mesh().RemoveWorker(L"Front");
    WorkItem& item = target.item();
    wstr* hint = nullptr;
    PropertyBag* bag = nullptr;
    // The target sees its plain queue name without the "[local]" prefix, along with the new hint
    // and bag. The attachment was not replaced, so the sender's bytes 1, 2, 3 arrive unchanged.
    EXPECT_STREQ(item.getRequestDetails(&hint, &bag), L"Target");
    EXPECT_STREQ(*hint, L"Renamed");
    EXPECT_EQ(text(*bag, L"from"), L"front");
    MsgBinary lent;
    item.GetBinaryRequestData(lent, false);
    item.SetBinaryResponseData(lent, true);
    item.StopKeepWorkItem(true);

    EXPECT_EQ(request.answer().result, respType::Ok);
    EXPECT_THAT(request.answer().attachment, ElementsAre(1, 2, 3));
}

TEST_F(WorkItems, ACancelOfAForwardedRequestReachesItsNewWorkerAndNotTheForwarder) {
    Keeper target;
    Signal targetAborted;
    addScriptedWorker(L"Target", {.onMessage = target.handler(), .onAbort = stopping(targetAborted)}, kWorkerSerial);
    // Kept, the forwarder is still there when the cancel comes, and would accept it. Its worker is looked at first.
    Journal<WorkItem*> front;
    std::atomic<int> frontAborts = 0;
    const auto forward = [&](Call& call) {
        call.item.KeepWorkItem();
        call.item.ForwardMessage(L"Target");
        front.add(&call.item);
        return true;
    };
    addScriptedWorker(L"Front", {.onMessage = forward, .onAbort = [&](WorkItem&) { ++frontAborts; }});

    const Pending request{L"Front"};
    // The cancel must come after the target has the request; otherwise it might meet the forwarder
    // before the request has moved on.
    target.item();
    request.cancel();
    EXPECT_EQ(request.answer().result, respType::Cancelled);
    EXPECT_TRUE(targetAborted.wait()) << "the cancel did not reach the worker that holds the forwarded copy";
    EXPECT_EQ(frontAborts, 0);
    // The journal entry is made after `ForwardMessage`, so the target may hold its copy before the
    // entry exists; hence the wait. The forwarder's item was kept and still needs its own stop.
    front.waitFor(1).at(0)->StopKeepWorkItem(false);
}

TEST_F(WorkItems, ForwardingKeepsHintAndBagAndReportsADeadEnd) {
    addWorker(L"Target", signAs(L"Target"));
    addWorker(L"Front", [](Call& call) {
        // Given only a queue, the call passes the hint and the bag on as they came. The handler
        // returns true in every case, so the failures below reach the sender from the forwarding
        // itself.
        call.item.ForwardMessage(call.request.get(L"to"));
        return true;
    });
    const auto forwardTo = [](const wstr& queue) { return ask(L"Front", L"Original", bagOf({{L"to", queue}})); };
    const auto behindPrefixes = [](int count) {
        wstr queue;
        while (count-- > 0) queue << L"[local]";
        // For a count of 2 this gives "[local][local]Target".
        return queue + L"Target";
    };

    const Answer answer = forwardTo(L"Target");
    EXPECT_EQ(text(answer.bag, L"hint"), L"Original");
    EXPECT_EQ(text(answer.bag, L"to"), L"Target");
    EXPECT_EQ(forwardTo(L"Nowhere").result, respType::NoQueueHandler);
    EXPECT_EQ(forwardTo(L"[other\\1]Target").result, respType::RoutingFailed);
    // The limit lies exactly here: 32 prefixes are still resolved, while the 33rd makes the
    // routing fail.
    EXPECT_EQ(forwardTo(behindPrefixes(32)).result, respType::Ok);
    EXPECT_EQ(forwardTo(behindPrefixes(33)).result, respType::RoutingFailed);
}

TEST_F(WorkItems, AttachmentsAreLentTakenCopiedAndWithdrawn) {
    addWorker(L"Bytes", [](Call& call) {
        MsgBinary lent;
        MsgBinary taken;
        call.item.GetBinaryRequestData(lent, false);
        // Taking hands over the very buffer that was lent, not a copy, so both pointers agree. The
        // item then has no attachment left, and the next read sets `lent` to empty.
        call.item.GetBinaryRequestData(taken, true);
        EXPECT_FALSE(lent.owned);
        EXPECT_TRUE(taken.owned);
        EXPECT_EQ(taken.data, lent.data);
        call.item.GetBinaryRequestData(lent, false);
        EXPECT_TRUE(lent.empty());

        call.item.SetBinaryResponseData(taken, false);
        // With `false` the response holds its own copy of the bytes: zeroing the first one now
        // still lets the sender receive 4, 5.
        taken.data[0] = 0;
        // `lent` is empty by now, and setting an empty attachment removes the one set before.
        if (call.hint == L"Withdraw") call.item.SetBinaryResponseData(lent);
        return true;
    });
    EXPECT_THAT(ask(L"Bytes", L"Copy", {}, {.attachment = {4, 5}}).attachment, ElementsAre(4, 5));
    EXPECT_THAT(ask(L"Bytes", L"Withdraw", {}, {.attachment = {4, 5}}).attachment, testing::IsEmpty());
}

TEST_F(WorkItems, APostWantsNoResponseAndItsSenderIsThisProcess) {
    Signal done;
    addWorker(L"Curious", [&](Call& call) {
        WorkItem& item = call.item;
        EXPECT_FALSE(item.wantResponse());
        // Progress has nowhere to go when no response is wanted, so the call reports false instead
        // of pretending that it was sent.
        EXPECT_FALSE(item.SendProgress(L"nobody listens"));
        EXPECT_STREQ(item.GetServiceName(), L"Curious");
        EXPECT_EQ(item.GetChannel(), nullptr);
        EXPECT_TRUE(item.msgIsLocal() && item.msgIsSameMachine() && item.msgIsAuthenticated() && item.Impersonate());
        // A sender within this process came over no channel and is reported with pid 0, while the
        // session, the executable and the user are still filled in.
        EXPECT_EQ(item.msgPid(), 0U);
        EXPECT_EQ(item.msgSessionId(), coreportable::getSessionId());
        EXPECT_STREQ(item.msgExecutableName(), L"workers_test");
        EXPECT_STREQ(item.msgUserDomainName(), coreportable::getUserDomainName());
        PropertyBag info;
        item.QueryAuthInfo(1, info);
        EXPECT_EQ(info, bagOf({{L"AuthPackageName", L"NONE"}}));
        done.set();
        return false;
    });
    mesh().PostMsg(L"Curious", L"Look");
    EXPECT_TRUE(done.wait());
}

TEST_F(WorkItems, AnItemFindsAndStopsAKeptOneOfItsWorker) {
    Keeper keeper;
    wstr wantedId;
    const auto onMessage = [&](Call& call) {
        if (call.hint == L"Keep") return keeper.handler()(call);
        // The worker's lock is held from the search until after the stop, so the found item is
        // stopped under the same lock under which it was found.
        const coresync lock{call.item.GetWorkerSync()};
        // Has to be set before `EnumItems`, which asks the `onEval` callback about candidates, and
        // that compares their ids with this one.
        wantedId = call.request.get(L"id");
        WorkItem* found = call.item.EnumItems();
        if (found) found->StopKeepWorkItem(true);
        return found != nullptr;
    };
    addScriptedWorker(
        L"Desk",
        {.onMessage = onMessage, .onEval = [&](WorkItem& candidate) { return candidate.GetMessageId() == wantedId; }},
        kWorkerSerial);
    // Kept requests do not block a serial worker: both stay open while it goes on to handle each
    // "Find".
    const Pending first{L"Desk", L"Keep"};
    const Pending second{L"Desk", L"Keep"};
    const auto release = [](const Pending& kept) { return ask(L"Desk", L"Find", bagOf({{L"id", kept.id()}})).result; };

    // The later request is released first, which shows that the id decides and not the order of
    // arrival.
    EXPECT_EQ(release(second), respType::Ok);
    EXPECT_EQ(second.answer().result, respType::Ok);
    EXPECT_FALSE(first.isAnswered());
    // An item that was stopped is no longer found, so the handler returns false and the "Find"
    // itself ends in Error.
    EXPECT_EQ(release(second), respType::Error);
    EXPECT_EQ(release(first), respType::Ok);
}

}  // namespace
