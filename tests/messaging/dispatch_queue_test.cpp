#include "messaging/pools/dispatch_queue.h"

#include <gmock/gmock.h>

#include <list>

#include "messaging/messaging_state.h"
#include "tests/messaging/journal.h"
#include "tests/support/framework.h"
#include "tests/support/log_capture.h"

namespace CORE {
namespace {

using support::Call;
using support::eventually;
using support::Pending;
using support::Signal;
using testing::ElementsAre;

MessagePtr messageFor(const wchar_t* queue, const wchar_t* hint, MessageKind kind = MessageKind::Post) {
    auto message = std::make_unique<Message>(kind);
    message->queue = queue;
    message->hint = hint;
    message->id = hint;
    return message;
}

TEST(DispatchQueue, KnowsThePrivilegedMessages) {
    const std::tuple<const wchar_t*, const wchar_t*, bool> cases[] = {
        {L"System,R", L"List", true},   {L"SYSTEM", L"channels", true}, {L"System", L"Users", true},
        {L"System", L"Plugins", true},  {L"Other", L"diag", true},      {L"javapelm-x", L"Any", true},
        {L"System", L"Listing", false}, {L"Systems", L"List", false},   {L"JavaPelm", L"Any", false},
    };
    for (const auto& [queue, hint, privileged] : cases) {
        EXPECT_EQ(IsPrivilegedMessage(*messageFor(queue, hint)), privileged) << queue << ' ' << hint;
    }
}

/// A queue of one thread whose handler notes each hint and then waits for the gate.
class GatedQueue : public testing::Test {
protected:
    GatedQueue() {
        queue->DispatchEnqueue(messageFor(L"Q", L"first"));
        journal.await(1);
    }
    ~GatedQueue() override {
        gate.set();
        queue->Stop(false, true);
        EXPECT_TRUE(eventually([&] { return queue->RefCount() == 1; }));
    }

    static void handle(MessagePtr message, void* context) {
        auto& self = *static_cast<GatedQueue*>(context);
        self.journal.note(message->hint);
        if (message->hint == L"throw") throw coreException(L"on purpose");
        EXPECT_TRUE(self.gate.wait());
    }

    support::Journal journal;
    Signal gate;
    const Ref<MessageQueue> queue = makeRef<MessageQueue>("test dispatch", handle, this, 1, 100);
};

TEST_F(GatedQueue, ServesInOrderButACancelFirstAndDrainsWhenAsked) {
    const support::LogCapture log;
    for (const wchar_t* hint : {L"a", L"removed", L"throw", L"b"}) queue->DispatchEnqueue(messageFor(L"Q", hint));
    queue->DispatchEnqueue(messageFor(L"Q", L"cancel", MessageKind::Cancel));
    EXPECT_FALSE(queue->RemoveQueued(L"REMOVED", nullptr));
    EXPECT_TRUE(queue->RemoveQueued(L"removed", nullptr));

    queue->Shutdown(true);
    queue->DispatchEnqueue(messageFor(L"Q", L"late"));
    gate.set();
    queue->Stop(true, true);
    EXPECT_THAT(journal.entries(), ElementsAre(L"first", L"cancel", L"a", L"throw", L"b"));
    EXPECT_EQ(queue->highWaterMark(), 5u);
    EXPECT_TRUE(log.has(L"EXCEPTION in MessageQueue::QueueHandler, error on purpose", kError));
}

TEST_F(GatedQueue, AtMostSixteenPrivilegedThreadsRunAndTheRestAreQueued) {
    for (int i = 0; i < 20; ++i) queue->DispatchEnqueue(messageFor(L"Q", L"Diag"));
    EXPECT_EQ(journal.await(17).size(), 17u);
    EXPECT_EQ(queue->highWaterMark(), 4u);
    gate.set();
    EXPECT_EQ(journal.await(21).size(), 21u);
}

TEST(DispatchQueue, AFloodIsDelayedThenRefusedWhileDiagIsStillServed) {
    constexpr size_t kThreshold = 10;
    const support::LogCapture log;
    support::Journal served;
    Signal gate;
    const support::RunningFramework running{{.threads = 2, .dispatchThreshold = kThreshold}};
    support::addWorker(L"Slow", [&](Call& call) {
        served.note(call.hint);
        return call.hint == L"Diag" || gate.wait();
    });

    std::list<Pending> admitted;
    for (size_t i = 1; i <= 2; ++i) {
        admitted.emplace_back(L"Slow");
        served.await(i);
    }
    for (size_t i = 0; i < kThreshold * 4 / 5; ++i) admitted.emplace_back(L"Slow");
    const ULONGLONG beforeDelays = GetTickCount64();
    while (admitted.size() < 2 + kThreshold) admitted.emplace_back(L"Slow");
    EXPECT_GE(GetTickCount64() - beforeDelays, 150u) << "two delays of 100 ms";

    EXPECT_EQ(support::ask(L"Slow").result, respType::SystemBusy);
    EXPECT_EQ(Pending{L"Slow"}.answer().result, respType::SystemBusy);
    support::mesh().PostMsg(L"Slow", L"dropped");
    EXPECT_EQ(support::ask(L"Slow", L"Diag").result, respType::Ok);

    gate.set();
    for (const Pending& request : admitted) EXPECT_EQ(request.answer().result, respType::Ok);
    EXPECT_THAT(served.entries(), testing::Not(testing::Contains(L"dropped")));
    EXPECT_EQ(log.count(L"Relaymesh dispatch queue treshold reached, return busy", kWarn), 1u);
    EXPECT_TRUE(log.has(L"Dispatch queue usage reached 70%", kDebug));
    EXPECT_TRUE(log.has(L"Dispatch queue usage reached 80%, now delaying incoming messages.", kWarn));
    EXPECT_TRUE(log.has(L"Dispatch queue FULL, now will start returning SystemBusy!", kWarn));
    EXPECT_TRUE(log.has(L"Dispatch queue usage now below 100%, still delaying incoming messages.", kInfo));
    EXPECT_TRUE(log.has(L"Dispatch queue usage now below 80%, stop delay of incoming messages.", kInfo));
    EXPECT_TRUE(log.has(L"Dispatch queue usage now below 70%", kDebug));
}

TEST(DispatchQueue, StoppingAnswersWhatWaitsAndWhatComesLater) {
    Signal entered;
    Signal gate;
    const support::RunningFramework running{{.threads = 1}};
    support::addWorker(L"Slow", [&](Call&) { return entered.set(), gate.wait(); });
    const Pending inHand{L"Slow"};
    ASSERT_TRUE(entered.wait());
    const Pending waiting{L"Slow"};

    g_messaging->dispatchQueue.get()->Shutdown(false);
    EXPECT_EQ(waiting.answer().result, respType::ShuttingDown);
    EXPECT_EQ(support::ask(L"Slow", L"Diag").result, respType::ShuttingDown);
    gate.set();
    EXPECT_EQ(inHand.answer().result, respType::Ok);
}

}  // namespace
}  // namespace CORE
