// The ends of a request other than its worker's answer: a timeout, a cancel, a handler that closes, a framework that
// stops.
#include <gmock/gmock.h>

#include <thread>

#include "libs/common/scope_exit.h"
#include "messaging/handler/message_handler_int.h"
#include "messaging/hooks.h"
#include "messaging/messaging_state.h"
#include "tests/messaging/scripted_filter.h"
#include "tests/messaging/sender.h"

namespace CORE {
namespace {

using namespace support;
using testing::ElementsAre;

class Ending : public FrameworkTest {
protected:
    Ending() { addSilentWorker(L"Silent", worker); }

    respType send(const wchar_t* queue, DWORD timeoutMs, HANDLE abortHandle = nullptr,
                  GatedJournal* fragments = nullptr) {
        return sendAs(id, queue, timeoutMs, abortHandle, fragments);
    }

    respType sendAs(const wstr& requestId, const wchar_t* queue, DWORD timeoutMs, HANDLE abortHandle = nullptr,
                    GatedJournal* fragments = nullptr) {
        PropertyBag ignored;
        return sender.SendMsg(queue, L"H", {}, ignored, fragments ? GatedJournal::onFragment : nullptr, fragments,
                              nullptr, timeoutMs, abortHandle, nullptr, true, nullptr, &requestId);
    }

    void* sendAsync(const wchar_t* queue, bool withCallbacks) {
        return sender.SendAsyncMsg(queue, L"H", {}, withCallbacks ? GatedJournal::onFinal : nullptr,
                                   GatedJournal::onFragment, &gated, nullptr, nullptr, true, &id);
    }

    /// Runs `action` on another thread once the silent worker has this many entries.
    std::jthread after(size_t entries, std::function<void()> action) {
        return std::jthread{[this, entries, action = std::move(action)] {
            worker.await(entries);
            action();
        }};
    }

    const wstr id = L"the id";
    Journal worker;
    Journal journal;
    Signal gate;
    GatedJournal gated{gate, journal};
    Sender sender;
    PropertyBag response;
    respType result = respType::Ok;
};

TEST_F(Ending, AnAbortHandleOrATimeLimitGivesTimeoutAndCancelsTheWork) {
    Signal abort;
    const auto aborter = after(1, [&] { abort.set(); });
    EXPECT_EQ(send(L"Silent", INFINITE, abort.handle()), respType::Timeout);
    EXPECT_THAT(worker.await(2), ElementsAre(L"kept", L"aborted"));

    // Responses find their wait by the request's id, and a request that timed out may still be answered when its
    // cancel overtakes it; so each of these has an id of its own.
    EXPECT_EQ(sendAs(L"at once", L"Silent", 0), respType::Timeout);
    EXPECT_EQ(sendAs(L"to nobody", L"Nobody", 0), respType::NoQueueHandler);
}

TEST_F(Ending, ACancelFindsARequestBetweenItsQueueAndItsWorkItem) {
    addWorker(L"InTurn", [this](Call& call) { return worker.note(call.hint.view()), true; }, kWorkerSerial);
    Signal filtering;
    const auto filter = addFilter({.hint = L"H", .onRequest = [&](ScriptedFilter::Request&) {
                                       filtering.set();
                                       EXPECT_TRUE(gate.wait());
                                   }});
    void* handle = sendAsync(L"InTurn", false);
    ASSERT_TRUE(filtering.wait());
    sender.CancelMsg(id);
    gate.set();

    EXPECT_EQ(sender.WaitAsync(handle, result, response), handle);
    EXPECT_EQ(result, respType::Cancelled);
    EXPECT_EQ(ask(L"InTurn", L"next").result, respType::Ok);
    EXPECT_THAT(worker.await(1), ElementsAre(L"next"));
}

TEST_F(Ending, CancelEndsEachKindOfRequest) {
    auto canceller = after(1, [&] { sender.CancelMsg(id); });
    EXPECT_EQ(send(L"Silent", INFINITE), respType::Cancelled);
    canceller.join();
    worker.await(2);

    void* handle = sendAsync(L"Silent", false);
    worker.await(3);
    sender.CancelMsg(L"THE ID");
    EXPECT_EQ(sender.WaitAsync(handle, result, response, nullptr, 0), nullptr);
    sender.CancelMsg(id);
    EXPECT_EQ(sender.WaitAsync(handle, result, response), handle);
    EXPECT_EQ(result, respType::Cancelled);

    sendAsync(L"Silent", true);
    worker.await(5);
    sender.CancelMsg(id);
    EXPECT_THAT(journal.await(1), ElementsAre(L"Cancelled"));
    EXPECT_THAT(worker.await(6), ElementsAre(L"kept", L"aborted", L"kept", L"aborted", L"kept", L"aborted"));
}

TEST_F(Ending, ARequestThatIsSentWhileItsCancelIsOnTheWayStillEnds) {
    static std::function<void()>* beforeRouting = nullptr;
    static const auto route = RouteRequestHook;
    std::function<void()> sendOnce = [&, sent = false]() mutable {
        if (!std::exchange(sent, true)) sendAsync(L"Busy", true);
    };
    // Behind this post the request is still queued when the cancel comes, which removes it without an answer.
    addWorker(L"Busy", [&](Call&) { return gate.wait(); }, kWorkerSerial);
    sender.PostMsg(L"Busy", L"H");
    beforeRouting = &sendOnce;
    const ScopeExit restore{[] { RouteRequestHook = route; }};
    RouteRequestHook = [](MessagePtr cancel) {
        (*beforeRouting)();
        route(std::move(cancel));
    };

    sender.CancelMsg(id);
    gate.set();
    EXPECT_THAT(journal.await(1), ElementsAre(L"Cancelled"));
}

TEST_F(Ending, ACancelThatDropsFragmentsNeverLetsTheRequestSucceed) {
    addWorker(
        L"Talks", [](Call& call) { return call.item.SendProgress(L"1") && call.item.SendProgress(L"2"); },
        kWorkerSerial);
    sendAsync(L"Talks", true);
    ASSERT_TRUE(gated.entered.wait());
    ASSERT_EQ(ask(L"Talks").result, respType::Ok);  // so the whole first answer waits behind its first fragment

    sender.CancelMsg(id);
    gate.set();
    EXPECT_THAT(journal.await(2), ElementsAre(L"1", L"Cancelled"));
}

TEST_F(Ending, SendMsgOutlastsItsRunningFragmentCallback) {
    addWorker(L"Talks", [](Call& call) { return call.item.SendProgress(L"1") && call.item.SendProgress(L"2"); });
    Signal abort;
    Signal returned;
    const std::jthread director{[&] {
        EXPECT_TRUE(gated.entered.wait());
        abort.set();
        EXPECT_FALSE(returned.wait(500));
        gate.set();
    }};
    const respType outcome = send(L"Talks", INFINITE, abort.handle(), &gated);
    const auto seen = journal.entries();
    returned.set();
    EXPECT_FALSE(seen.empty());
    EXPECT_TRUE(outcome == respType::Timeout || seen.size() == 2);
    EXPECT_EQ(ask(L"Talks").result, respType::Ok);
    EXPECT_EQ(journal.entries(), seen);
}

TEST_F(Ending, ASendMsgWithinAFinalCallbackCanBeCancelled) {
    const auto sendAgain = [](void* test, wstr&, respType, PropertyBag&, MsgBinary*) {
        (*static_cast<std::function<void()>*>(test))();
    };
    std::function<void()> inner = [&] { journal.note(MessageHandler::respTypeName(send(L"Silent", kDeadlineMs))); };
    // The fragment takes the final response through the queue, whose thread the callback then occupies.
    addWorker(L"Talks", [](Call& call) { return call.item.SendProgress(L"1"); });
    sender.SendAsyncMsg(L"Talks", L"H", {}, sendAgain, nullptr, &inner);
    worker.await(1);
    sender.CancelMsg(id);
    EXPECT_THAT(journal.await(1), ElementsAre(L"Cancelled"));
}

TEST_F(Ending, ClosingAHandlerWakesItsWaitersAndCancelsItsRequests) {
    void* awaited = sender.SendAsyncMsg(L"Silent", L"H", {});
    void* forgotten = sender.SendAsyncMsg(L"Silent", L"H", {});
    sender.SendAsyncMsg(L"Silent", L"H", {}, noteResult, nullptr, &journal);
    std::jthread collector{[&] { EXPECT_EQ(sender.WaitAsync(awaited, result, response), nullptr); }};
    const auto closer = after(4, [&] {
        EXPECT_TRUE(eventually([&] { return sender.GetAsyncOutstandingCount() == 1; }));
        sender.get_pinth()->Close();
    });
    EXPECT_EQ(send(L"Silent", INFINITE), respType::Error);
    collector.join();

    EXPECT_EQ(std::ranges::count(worker.await(8), L"aborted"), 4);
    EXPECT_EQ(sender.WaitAsync(forgotten, result, response), nullptr);
    EXPECT_TRUE(journal.entries().empty());

    const auto noteId = [](void* journal, wstr& id, respType result, PropertyBag&, MsgBinary*) {
        static_cast<Journal*>(journal)->note(id + L' ' + MessageHandler::respTypeName(result));
    };
    EXPECT_EQ(sender.SendAsyncMsg(L"Silent", L"H", {}, noteId, nullptr, &journal), nullptr);
    EXPECT_THAT(journal.entries(), ElementsAre(L"0 ShuttingDown"));
}

TEST_F(Ending, StoppingTheFrameworkEndsEveryWait) {
    const Signal never;
    void* awaited = sender.SendAsyncMsg(L"Silent", L"H", {});
    const std::jthread collector{[&] { EXPECT_EQ(sender.WaitAsync(awaited, result, response), nullptr); }};
    const std::jthread watcher{[&] {
        EXPECT_EQ(g_messaging->WaitForObjectOrShutdown(never.handle(), INFINITE), MessagingState::kWaitShutdown);
        EXPECT_FALSE(never.isSet());
    }};
    const auto stopper = after(2, Relaymesh::Stop);
    EXPECT_EQ(send(L"Silent", INFINITE), respType::Error);
    EXPECT_EQ(send(L"Silent", INFINITE), respType::Error);

    const Signal late;
    g_messaging->RegisterShutdownEvent(late.handle());
    EXPECT_TRUE(late.isSet());
}

TEST(Restart, AHostsHandlerWorksAgainAfterTheFrameworkHas) {
    Sender sender;
    for (int round = 0; round < 2; ++round) {
        Journal journal;
        const RunningFramework running;
        addWorker(L"Talks", [](Call& call) { return call.item.SendProgress(L"1"); });
        PropertyBag response;
        EXPECT_EQ(sender.SendMsg(L"Talks", L"H", {}, response, noteFragment, &journal), respType::Ok);
        sender.SendAsyncMsg(L"Talks", L"H", {}, noteResult, noteFragment, &journal);
        EXPECT_THAT(journal.await(3), ElementsAre(L"1", L"1", L"Ok"));
    }
}

}  // namespace
}  // namespace CORE
