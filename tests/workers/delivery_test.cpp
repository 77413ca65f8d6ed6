// Which worker gets a message, on which thread, and what happens when its code fails.
#include <relaymesh/crash.h>
#include <relaymesh/message_filter.h>
#include <relaymesh/ndc.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/workers/scripts.h"

namespace {

using namespace CORE;
using namespace support;
using testing::ElementsAre;

using Delivery = FrameworkTest;
using DeliveryTo = EachKind;
INSTANTIATE_TEST_SUITE_P(, DeliveryTo, testing::Values(kWorkerPooled, kWorkerSerial), kindName);

TEST_F(Delivery, SerialWorkerKeepsEachSendersOrderAndNeverOverlaps) {
    constexpr int kSenders = 4;
    constexpr int kEach = 300;
    std::atomic<int> inside = 0;
    std::atomic<bool> overlapped = false;
    std::vector<int> seen[kSenders];
    addWorker(
        L"Serial",
        [&](Call& call) {
            if (++inside > 1) overlapped = true;
            if (call.hint == L"Step") seen[call.request.getInt(L"sender")].push_back(call.request.getInt(L"step"));
            SwitchToThread();
            --inside;
            return true;
        },
        kWorkerSerial);

    {
        std::vector<std::jthread> senders;
        for (int sender = 0; sender < kSenders; ++sender) {
            senders.emplace_back([sender] {
                PropertyBag bag;
                bag.setInt(L"sender", sender);
                for (int step = 0; step < kEach; ++step) {
                    bag.setInt(L"step", step);
                    mesh().PostMsg(L"Serial", L"Step", bag);
                }
            });
        }
    }
    ASSERT_EQ(ask(L"Serial", L"Last").result, respType::Ok);

    std::vector<int> inOrder(kEach);
    std::iota(inOrder.begin(), inOrder.end(), 0);
    EXPECT_THAT(seen, testing::Each(inOrder));
    EXPECT_FALSE(overlapped);
}

TEST_F(Delivery, PooledWorkerRunsSeveralRequestsAtOnce) {
    std::atomic<int> inside = 0;
    Signal allInside;
    addWorker(L"Pooled", [&](Call&) {
        if (++inside == 3) allInside.set();
        return allInside.wait();
    });
    const Pending requests[] = {Pending{L"Pooled"}, Pending{L"Pooled"}, Pending{L"Pooled"}};
    for (const Pending& request : requests) EXPECT_EQ(request.answer().result, respType::Ok);
}

TEST_P(DeliveryTo, NamesLeadToTheirWorkerOrToNone) {
    addWorker(L"Chat", signAs(L"Chat"), GetParam() | kWorkerPerSession);
    addWorker(L"Plain", signAs(L"Plain"), GetParam());
    addWorker(L"Plain2", signAs(L"Plain2"), GetParam());

    const std::pair<const wchar_t*, const wchar_t*> kCases[] = {
        {L"Chat", L"Chat"},     {L"cHAT", L"Chat"},   {L"Chat7", L"Chat"},        {L"chat1234", L"Chat"},
        {L"Plain2", L"Plain2"}, {L"Plain7", nullptr}, {L"Chat7x", nullptr},       {L"7", nullptr},
        {L"", nullptr},         {L"[Chat", nullptr},  {L"[LOCAL]Chat3", L"Chat"},
    };
    for (const auto& [queue, worker] : kCases) {
        SCOPED_TRACE(testing::PrintToString(queue));
        const Answer answer = ask(queue);
        EXPECT_EQ(answer.result, worker ? respType::Ok : respType::NoQueueHandler);
        if (worker) EXPECT_EQ(text(answer.bag, L"by"), worker);
    }
    EXPECT_STREQ(Relaymesh::UserQueueName(L"Chat", 3), L"Chat3");
    EXPECT_STREQ(Relaymesh::WorkerPlainName(L"Chat32"), L"Chat");
    EXPECT_STREQ(Relaymesh::WorkerPlainName(L"Plain2"), L"Plain2");
}

TEST_P(DeliveryTo, AHandlersOwnSynchronousRequestRunsInPlace) {
    addWorker(L"Pooled", signAs(L"Pooled"));
    addWorker(
        L"Outer",
        [](Call& call) {
            if (call.hint == L"Inner") return signAs(L"Outer")(call);
            for (const wchar_t* queue : {L"Outer", L"Pooled"}) {
                PropertyBag inner;
                EXPECT_EQ(call.item.SendMsg(queue, L"Inner", {}, inner, nullptr, nullptr, nullptr, kDeadlineMs),
                          respType::Ok);
                EXPECT_EQ(inner.getInt64(L"thread", 0), GetCurrentThreadId());
            }
            return true;
        },
        GetParam());
    EXPECT_EQ(ask(L"Outer").result, respType::Ok);
    EXPECT_NE(ask(L"Pooled").bag.getInt64(L"thread"), GetCurrentThreadId());
}

TEST_P(DeliveryTo, AFailingHandlerAnswersErrorAndTheWorkerLivesOn) {
    const LogCapture log;
    addWorker(
        L"Frail",
        [](Call& call) {
            if (call.hint == L"Core") throw coreException{L"no luck"};
            if (call.hint == L"Other") throw 42;
            if (call.hint == L"Fault") {
                EnableStackTrace(false);
                *static_cast<volatile int*>(reinterpret_cast<void*>(uintptr_t{16})) = 0;
            }
            call.response.set(L"left", L"here");
            return call.hint != L"Refuse";
        },
        GetParam());

    const std::pair<const wchar_t*, const wchar_t*> kCases[] = {
        {L"Core", L"Worker: 'Frail' caused NT EXCEPTION no luck"},
        {L"Other", L"Worker: 'Frail' caused EXCEPTION"},
        {L"Fault", L"Worker: 'Frail' caused SEH EXCEPTION 0xc0000005"},
    };
    for (const auto& [hint, line] : kCases) {
        EXPECT_EQ(ask(L"Frail", hint).result, respType::Error);
        EXPECT_TRUE(log.has(line, kWarn)) << log.dump();
    }
    const Answer refused = ask(L"Frail", L"Refuse");
    EXPECT_EQ(refused.result, respType::Error);
    EXPECT_EQ(text(refused.bag, L"left"), L"here");
    EXPECT_EQ(ask(L"Frail").result, respType::Ok);
}

TEST_P(DeliveryTo, AFactoryThatMakesNothingAnswersError) {
    const WorkItemFactory kFactories[] = {nullptr, []() -> WorkItem* { return nullptr; },
                                          []() -> WorkItem* { throw coreException{L"no item"}; }};
    for (const WorkItemFactory factory : kFactories) {
        mesh().AddWorker(factory, L"Barren", L"", GetParam());
        EXPECT_EQ(ask(L"Barren").result, respType::Error);
        mesh().RemoveWorker(L"Barren");
    }
}

TEST_P(DeliveryTo, PauseRefusesUntilContinue) {
    const LogCapture log;
    Journal<int> states;
    Journal<int> statesOfLateStarter;
    Journal<int> statesOfDeaf;
    const auto recording = [](Journal<int>& journal) {
        return WorkerScript{.onMessage = echo, .onState = [&journal](WorkItem&, int state) { journal.add(state); }};
    };
    addScriptedWorker(L"Running", recording(states), GetParam());
    addScriptedWorker(L"Late", recording(statesOfLateStarter), GetParam() | kWorkerPaused);
    addScriptedWorker(L"Deaf", recording(statesOfDeaf), GetParam() | kWorkerNoStateNotifications);
    EXPECT_EQ(ask(L"Late").result, respType::QueuePaused);

    Relaymesh::Pause();
    Relaymesh::Pause();
    EXPECT_EQ(ask(L"Running").result, respType::QueuePaused);
    EXPECT_EQ(ask(L"Deaf").result, respType::QueuePaused);
    addWorker(L"Refusing", [](Call&) { return false; }, GetParam());
    EXPECT_EQ(ask(L"Refusing").result, respType::QueuePaused);

    Relaymesh::Continue();
    for (const wchar_t* queue : {L"Running", L"Late", L"Deaf"}) EXPECT_EQ(ask(queue).result, respType::Ok);
    EXPECT_EQ(ask(L"Refusing").result, respType::Error);

    EXPECT_THAT(states.entries(), ElementsAre(WorkItem::Running, WorkItem::Paused, WorkItem::Resumed));
    EXPECT_EQ(statesOfLateStarter.entries(), states.entries());
    EXPECT_THAT(statesOfDeaf.entries(), testing::IsEmpty());
    EXPECT_EQ(log.count(L"Relaymesh Paused", kInfo), 1U);
    EXPECT_EQ(log.count(L"Relaymesh Continued", kInfo), 1U);
}

TEST_F(Delivery, AStateHandlerMayAskAnotherWorkerAndMayThrow) {
    const LogCapture log;
    addScriptedWorker(L"Asking", {.onMessage = echo, .onState = [](WorkItem&, int state) {
                                      if (state != WorkItem::Resumed) return;
                                      EXPECT_EQ(ask(L"Other").result, respType::Ok);
                                      throw 1;
                                  }});
    addWorker(L"Other", echo);
    Relaymesh::Pause();
    Relaymesh::Continue();
    EXPECT_TRUE(log.has(L"Worker: 'Asking' caused EXCEPTION in StateHandler", kWarn));
    EXPECT_EQ(ask(L"Asking").result, respType::Ok);
}

TEST_F(Delivery, TheVisibilityHandlerDecidesBeforeEachMessage) {
    std::atomic<WorkItem::Visibility> wanted = WorkItem::Hidden;
    addScriptedWorker(L"Shy", {.onMessage = echo,
                               .onState = [](WorkItem& item, int) { item.ActivateVisibilityHandler(true); },
                               .onVisibility = [&](WorkItem& item) { item.SetVisibility(wanted); }});
    EXPECT_EQ(ask(L"Shy").result, respType::NoQueueHandler);
    wanted = WorkItem::ThisProcess;
    EXPECT_EQ(ask(L"Shy").result, respType::Ok);
}

class Redirect final : public MessageFilter {
public:
    Redirect() : MessageFilter{L"*", L"GoTo"} {}
    void onRequest(wstr& target, wstr&, PropertyBag& bag, MsgBinary*, MessageChannel*&, bool, msgtype) override {
        target = bag.get(L"queue");
    }
};

TEST_P(DeliveryTo, ATargetThatAFilterChangedIsDispatchedAfresh) {
    const auto filter = makeRef<Redirect>();
    addWorker(L"First", signAs(L"First"), GetParam() | kWorkerPerSession);
    addWorker(L"Serial", signAs(L"Serial"), kWorkerSerial);
    addWorker(L"Pooled", signAs(L"Pooled"));
    addScriptedWorker(
        L"Hidden", {.onMessage = echo, .onState = [](WorkItem& item, int) { item.SetVisibility(WorkItem::Hidden); }});
    const auto goTo = [](const wchar_t* queue) { return ask(L"First", L"GoTo", bagOf({{L"queue", queue}})); };

    EXPECT_EQ(text(goTo(L"Serial").bag, L"by"), L"Serial");
    EXPECT_EQ(text(goTo(L"Pooled").bag, L"by"), L"Pooled");
    EXPECT_EQ(text(goTo(L"First5").bag, L"by"), L"First");
    EXPECT_EQ(goTo(L"Hidden").result, respType::NoQueueHandler);
    EXPECT_EQ(goTo(L"Nowhere").result, respType::NoQueueHandler);
}

TEST_F(Delivery, AHandlerRunsInItsSendersDiagnosticContextAndLeavesNoneBehind) {
    addWorker(
        L"Context",
        [](Call& call) {
            call.response.set(L"context", NDC::get(L"/"));
            return true;
        },
        kWorkerSerial);
    NDC::push(L"outer");
    NDC::push(L"inner");
    const Answer inside = ask(L"Context");
    NDC::clear();
    EXPECT_EQ(text(inside.bag, L"context"), L"outer/inner");
    EXPECT_EQ(text(ask(L"Context").bag, L"context"), L"");
}

TEST_F(Delivery, FastPathReceiverThatDeclinesIsCalledAgainFromTheDispatchQueue) {
    using Offer = std::tuple<uint32_t, std::string, bool, bool>;  // value, data, first delivery, on the sender's thread
    struct Receiver {
        Journal<Offer> offers;
        DWORD sender = GetCurrentThreadId();
    } receiver;
    const FastPathFunction declineOnce = [](void* context, rmxMessage* message, uint32_t value, const uint8_t* data,
                                            uint32_t size, uint32_t headRoom, uint32_t, MessageChannel*, bool first) {
        auto& self = *static_cast<Receiver*>(context);
        const Offer offer{value, {data + headRoom, data + headRoom + size}, first, GetCurrentThreadId() == self.sender};
        if (!first) Relaymesh::FastPathMessageDelete(message);
        self.offers.add(offer);
        return !first;
    };
    const uint32_t queue = mesh().FastPathWorker(declineOnce, &receiver);
    const auto post = [](uint32_t number) {
        return mesh().PostMsgFast(number, 7, reinterpret_cast<const uint8_t*>("..data"), 4, 2, 0, nullptr);
    };
    ASSERT_TRUE(post(queue));
    EXPECT_THAT(receiver.offers.waitFor(2), ElementsAre(Offer{7, "data", true, true}, Offer{7, "data", false, false}));

    const LogCapture log;
    mesh().RemoveFastPathWorker(0);
    mesh().RemoveFastPathWorker(queue);
    for (const uint32_t bad : {0U, queue, queue + 1}) post(bad);
    EXPECT_EQ(log.count(L"DispatchMessageFast bad queue=", kDebug), 3U);
    EXPECT_EQ(mesh().FastPathWorker(nullptr, nullptr), queue + 1);
}

}  // namespace
