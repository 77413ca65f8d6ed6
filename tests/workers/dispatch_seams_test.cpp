// The parts of a worker that pollers, message files and the built-in queues work with.
#include <atomic>

#include "libs/common/scope_exit.h"
#include "tests/support/log_capture.h"
#include "tests/workers/scripts.h"
#include "workers/framework.h"
#include "workers/hooks.h"
#include "workers/white_lists.h"
#include "workers/worker_registry.h"

namespace {

using namespace CORE;
using namespace support;
using testing::ElementsAre;

using Workers = FrameworkTest;

MessagePtr messageTo(const wchar_t* queue, MessageKind kind, const wchar_t* hint, const PropertyBag& bag = {}) {
    auto message = std::make_unique<Message>(kind);
    message->queue = queue;
    message->hint = hint;
    message->bag = bag;
    return message;
}

TEST_F(Workers, EachFormOfAddingGivesItsFlagsAndRemembersItsCaller) {
    mesh().AddWorker(nullptr, L"None", L"", false, false, false, false);
    mesh().AddWorker(nullptr, L"All", L"", true, true, true, true);
    EXPECT_EQ(FindWorker(L"None")->flags(), 0x1U);
    EXPECT_EQ(FindWorker(L"All")->flags(), 0x58U);
    EXPECT_NE(FindWorker(L"None")->callAddress(), FindWorker(L"All")->callAddress());
}

TEST_F(Workers, APolledWorkersMessagesWaitForThePollAndAreRefusedAtItsRemoval) {
    const auto handler = [](Call& call) {
        if (call.hint == L"Outer") return call.item.SendMsg(L"Polled", L"Inner", {}, call.response) == respType::Ok;
        return signAs(L"Polled")(call);
    };
    addWorker(L"Polled", handler, kWorkerPolled | kWorkerSerial | kWorkerPerSession);
    const Ref<Worker> worker = FindWorker(L"Polled");
    int notified = 0;
    worker->attachPoller(this, [&notified] { ++notified; });
    worker->detachPoller(&notified);

    const Pending first{L"Polled3", L"Outer"};
    const Pending second{L"Polled"};
    EXPECT_EQ(notified, 1);
    worker->QueueHandler(worker->takePolledMessage());
    EXPECT_EQ(first.answer().bag.getInt64(L"thread", 0), GetCurrentThreadId());
    EXPECT_FALSE(second.isAnswered());

    mesh().RemoveWorker(L"Polled");
    EXPECT_EQ(second.answer().result, respType::ShuttingDown);
    EXPECT_EQ(worker->takePolledMessage(), nullptr);
}

/// Holds two messages.
struct SmallFile final : PersistentData, coreref {
    long AddRef() override { return coreref::AddRef(); }
    long Release() override { return coreref::Release(); }
    bool add(Message& message) override {
        if (hints.entries().size() == 2) return false;
        hints.add(message.hint.c_str());
        return true;
    }
    void wake() override { ++wakes; }
    void stop() override { stopped = true; }

    Journal<std::wstring> hints;
    std::atomic<int> wakes = 0;
    bool stopped = false;
};

TEST_F(Workers, APersistentWorkerAnswersForWhatItStoredAndReportsWhatAReplayHandled) {
    const LogCapture log;
    static Ref<SmallFile>* file = nullptr;
    Ref<SmallFile> theFile;
    file = &theFile;
    const ScopeExit restore{[real = g_workerHooks.StartPersistentData] { g_workerHooks.StartPersistentData = real; }};
    g_workerHooks.StartPersistentData = [](Worker&) -> Ref<PersistentData> { return *file; };
    const auto add = [] {
        const auto handler = [](Call& call) { return call.hint == L"Throw" ? throw 1 : call.hint == L"Accept"; };
        addWorker(L"Stored", handler, kWorkerPersistent | kWorkerSerial);
    };
    EXPECT_EQ(refusalOf(add), L"Worker persistent file failure");
    theFile = makeRef<SmallFile>();
    add();
    EXPECT_EQ(theFile->wakes, 1) << "what an earlier run left is replayed at once";

    const auto failsToStore = [](const Answer& answer) {
        return answer.result == respType::Error &&
               answer.bag == bagOf({{L"ErrorText", L"Persistent file write failure"}});
    };
    EXPECT_EQ(ask(L"Stored", L"Request").result, respType::Ok);
    EXPECT_TRUE(failsToStore(ask(L"Stored", L"WithBytes", {}, {.attachment = {1}})));
    MsgBinary bytes{"x", 1, true};
    mesh().PostMsg(L"Stored", L"Post", {}, nullptr, &bytes);
    EXPECT_TRUE(failsToStore(ask(L"Stored", L"OneTooMany")));
    EXPECT_THAT(theFile->hints.entries(), ElementsAre(L"Request", L"Post"));
    EXPECT_TRUE(log.has(L"without its attachment", kWarn));

    const Ref<Worker> worker = FindWorker(L"Stored");
    const auto replay = [&worker](const wchar_t* hint) {
        return worker->ProcessWorkerMessage(messageTo(L"Stored", MessageKind::Post, hint), true);
    };
    EXPECT_TRUE(replay(L"Accept"));
    EXPECT_FALSE(replay(L"Refuse"));
    EXPECT_TRUE(replay(L"Throw"));
    mesh().RemoveWorker(L"Stored");
    EXPECT_TRUE(theFile->stopped);
    EXPECT_FALSE(replay(L"Accept"));
}

TEST_F(Workers, ABroadcastArrivesWithoutItsEnvelopeAndAnUninterestedWorkerOptsOut) {
    Signal heard;
    addScriptedWorker(L"Listening", {.onBroadcast = [&heard](wstr& eventClass, wstr& eventName, PropertyBag& bag) {
                          EXPECT_STREQ(eventClass + L"." + eventName, L"Session.Logon");
                          EXPECT_EQ(bag, bagOf({{L"user", L"ann"}}));
                          heard.set();
                      }});
    addWorker(L"Deaf", echo, kWorkerSerial);
    const PropertyBag event =
        bagOf({{kBroadcastEventClass, L"Session"}, {L"user", L"ann"}, {kBroadcastEventName, L"Logon"}});
    for (const wchar_t* queue : {L"Listening", L"Deaf"})
        FindWorker(queue)->enqueue(messageTo(queue, MessageKind::BroadcastDelivery, L"Broadcast", event));

    EXPECT_TRUE(heard.wait());
    EXPECT_EQ(ask(L"Deaf").result, respType::Ok);
    EXPECT_FALSE(FindWorker(L"Deaf")->broadcastEnabled);
    EXPECT_TRUE(FindWorker(L"Listening")->broadcastEnabled);
}

TEST_F(Workers, StatisticsCountByOperationAndTakeOnlySoManyNames) {
    addWorker(L"Counted", echo, kWorkerPolled);
    const uint64_t before = framework().dispatchLocalCount;
    for (const wchar_t* hint : {L"Get", L"GET", L"Get", L"Set"}) mesh().PostMsg(L"Counted", hint);
    mesh().PostMsg(L"Nowhere", L"Get");
    OperationStatistics& statistics = FindWorker(L"Counted")->statistics;
    EXPECT_EQ(statistics.report(), bagOf({{L"Get", L"3"}, {L"Set", L"1"}}));
    EXPECT_EQ(framework().dispatchLocalCount, before + 4);

    for (int invented = 0; invented < 5000; ++invented) statistics.count(wstr{invented});
    statistics.count(L"Set");
    const PropertyBag report = statistics.report();
    EXPECT_LE(report.size(), OperationStatistics::kMaxNames);
    EXPECT_EQ(report.getInt(L"Set"), 2);
}

TEST_F(Workers, AWhiteListBelongsToTheInstalledWorkerAlone) {
    addWorker(L"Guarded", echo);
    corestrvec<wchar_t> operations{L"Get"};
    EXPECT_TRUE(mesh().WorkerOperationWhiteList(L"Guarded", operations));
    EXPECT_NE(refusalOf([] { addWorker(L"Guarded", echo, kWorkerWhiteListed); }), L"");
    EXPECT_TRUE(isOperationWhiteListed(L"guarded", L"GET"));
    EXPECT_FALSE(isOperationWhiteListed(L"Guarded", L"Set"));

    mesh().RemoveWorker(L"Guarded");
    EXPECT_FALSE(isOperationWhiteListed(L"Guarded", L"Get"));
    addWorker(L"Guarded", echo, kWorkerWhiteListed);
    EXPECT_TRUE(isOperationWhiteListed(L"Guarded", L"Set"));
    PropertyBag listed = bagOf({{L"stale", L""}});
    getOperationWhiteList(L"Guarded", listed);
    EXPECT_EQ(listed.size(), 0U);
    mesh().RemoveWorker(L"Guarded");
    EXPECT_FALSE(isOperationWhiteListed(L"Guarded", L"Set"));
}

class WaitOnBehalf : public FrameworkTest {
protected:
    WaitOnBehalf() {
        const auto query = [this](Call& call) {
            const bool installed = IsWorkerInstalledImpl(call.request.get(L"name"), call.request.getInt(L"timeout"),
                                                         &call.item, call.hint == L"Prefix");
            ++asked_;
            return installed;
        };
        addScriptedWorker(L"Desk", {.onMessage = query, .onAbort = abortWorkerWait});
    }

    /// Returns once the question has been taken up.
    Pending query(const wchar_t* hint, const wchar_t* name, const wchar_t* timeout = L"-1") {
        const int before = asked_;
        Pending pending{L"Desk", hint, bagOf({{L"name", name}, {L"timeout", timeout}})};
        EXPECT_TRUE(eventually([&] { return asked_ > before; }));
        return pending;
    }

    static size_t openWaits() {
        const coresync lock{g_messaging->mainLock};
        return framework().workerWaits.size();
    }

private:
    std::atomic<int> asked_ = 0;
};

TEST_F(WaitOnBehalf, AnExactWaitEndsByInstallationRemovalTimeOrCancel) {
    addWorker(L"Asleep", echo, kWorkerPaused);
    const Pending installed = query(L"Exact", L"Late");
    const Pending removed = query(L"Exact", L"Asleep");
    const Pending cancelled = query(L"Exact", L"Never");
    EXPECT_EQ(query(L"Exact", L"Desk").answer().result, respType::Ok);
    EXPECT_EQ(query(L"Exact", L"Late", L"0").answer().result, respType::Error);
    EXPECT_EQ(query(L"Exact", L"Late", L"20").answer().result, respType::Error);
    EXPECT_EQ(openWaits(), 3U);

    addWorker(L"LATE", echo);
    mesh().RemoveWorker(L"Asleep");
    cancelled.cancel();
    EXPECT_EQ(installed.answer().result, respType::Ok);
    EXPECT_EQ(removed.answer().result, respType::Error);
    EXPECT_EQ(openWaits(), 0U);
}

TEST_F(WaitOnBehalf, APrefixWaitReportsPresentAndFutureWorkersUntilItIsEnded) {
    for (const wchar_t* name : {L"Chat2", L"Chat1", L"Cha"}) addWorker(name, echo);
    addWorker(L"ChatAsleep", echo, kWorkerPaused);
    const Answer atOnce = query(L"Prefix", L"chat", L"0").answer();
    EXPECT_EQ(atOnce.result, respType::Error);
    EXPECT_THAT(fragmentTexts(atOnce, L"QueueName"), ElementsAre(L"Chat1", L"Chat2"));

    const Pending watching = query(L"Prefix", L"chat");
    addWorker(L"Chat3", echo);
    addWorker(L"Other", echo);
    mesh().RemoveWorker(L"Chat1");
    endWorkerWaits();
    EXPECT_EQ(watching.answer().result, respType::Error);
    EXPECT_THAT(fragmentTexts(watching.answer(), L"QueueName"), ElementsAre(L"Chat1", L"Chat2", L"Chat3"));
}

}  // namespace
