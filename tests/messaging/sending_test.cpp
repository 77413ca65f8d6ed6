#include <gmock/gmock.h>
#include <relaymesh/ndc.h>

#include <thread>

#include "messaging/handler/wait_event_pool.h"
#include "tests/messaging/sender.h"
#include "tests/support/log_capture.h"

namespace CORE {
namespace {

using namespace support;
using testing::ElementsAre;

class Sending : public FrameworkTest {
protected:
    Journal journal;
    Signal gate;
    Sender sender;
    PropertyBag response;
    respType result = respType::Error;
};

TEST(NotStarted, EveryOperationIsRefused) {
    Sender sender;
    Journal journal;
    EXPECT_EQ(sender.SendMsg(L"Q", L"H", {}), respType::Error);
    EXPECT_EQ(sender.SendAsyncMsg(L"Q", L"H", {}, noteResult, nullptr, &journal), nullptr);
    EXPECT_THAT(journal.entries(), ElementsAre(L"ShuttingDown"));

    PropertyBag event;
    sender.BroadcastMsg(L"class", L"name", event);
    EXPECT_EQ(event.size(), 0u);
}

TEST_F(Sending, AQueuedMessageHasItsOwnBagAndBytes) {
    addWorker(L"Late", [&](Call& call) { return gate.wait() && echo(call); });
    PropertyBag inner = bagOf({{L"deep", L"before"}});
    PropertyBag request;
    request.addBag(L"inner", inner, false);
    uint8_t bytes[] = {1, 2, 3};
    MsgBinary lent{bytes, sizeof bytes, false};

    void* handle = sender.SendAsyncMsg(L"Late", L"H", request, nullptr, nullptr, nullptr, nullptr, &lent, true);
    EXPECT_TRUE(lent.empty());
    inner.set(L"deep", L"after");
    bytes[0] = 9;
    gate.set();

    MsgBinary returned;
    ASSERT_EQ(sender.WaitAsync(handle, result, response, &returned), handle);
    EXPECT_STREQ(response.getBag(L"inner").get(L"deep"), L"before");
    EXPECT_THAT(returned.bytes(), ElementsAre(1, 2, 3));
}

TEST_F(Sending, AFragmentHasItsOwnBag) {
    addWorker(L"Counter", [&](Call& call) {
        PropertyBag reused;
        for (int i = 0; i < 3; ++i) {
            reused.setInt(L"Progress", i);
            call.item.SendResponseFragment(reused);
        }
        gate.set();
        return true;
    });
    GatedJournal context{gate, journal};
    EXPECT_EQ(sender.SendMsg(L"Counter", L"H", {}, response, GatedJournal::onFragment, &context), respType::Ok);
    EXPECT_THAT(journal.entries(), ElementsAre(L"0", L"1", L"2"));
}

TEST_F(Sending, TheResponseBagMayBeOrShareTheRequestBag) {
    addWorker(L"Echo", echo);
    PropertyBag request = bagOf({{L"a", L"1"}});
    response.attach(request);
    EXPECT_EQ(sender.SendMsg(L"Nobody", L"H", request, response), respType::NoQueueHandler);
    EXPECT_EQ(response.size(), 0u);

    EXPECT_EQ(sender.SendMsg(L"Echo", L"H", request, request), respType::Ok);
    EXPECT_STREQ(request.get(L"a"), L"1");
}

TEST_F(Sending, AnOwnedAttachmentMovesAllTheWayOrIsCopiedOnRequest) {
    addWorker(L"Echo", echo);
    for (const bool take : {true, false}) {
        MsgBinary sent{"abc", 3, true};
        const uint8_t* const address = sent.data;
        MsgBinary returned{"old", 3, true, true, true};
        EXPECT_EQ(sender.SendMsg(L"Echo", L"H", {}, response, nullptr, nullptr, nullptr, INFINITE, nullptr, &sent, take,
                                 &returned),
                  respType::Ok);
        EXPECT_EQ(sent.empty(), take);
        EXPECT_EQ(returned.data == address, take);
        EXPECT_THAT(returned.bytes(), ElementsAre('a', 'b', 'c'));
        EXPECT_TRUE(returned.wipe);
    }
}

TEST_F(Sending, ABagTooDeepToCopyFailsAlone) {
    const auto deepen = [](PropertyBag& top) {
        PropertyBag level;
        level.attach(top);
        for (size_t i = 0; i < 2 * PropertyBag::kMaxDepth; ++i) {
            const PropertyBag below;
            level.addBag(L"below", below, false);
            level.attach(below);
        }
    };
    addWorker(L"Deep", [&](Call& call) { return deepen(call.response), true; });
    EXPECT_EQ(sender.SendMsg(L"Deep", L"H", {}, response), respType::SizeTooBig);
    EXPECT_EQ(response.size(), 0u);

    PropertyBag request;
    deepen(request);
    EXPECT_EQ(sender.SendMsg(L"Nobody", L"H", request), respType::SizeTooBig);
}

TEST_F(Sending, AFinalResponseOnTheSendersThreadDoesNotOvertakeQueuedFragments) {
    WorkItem* kept = nullptr;
    addWorker(
        L"Keeps",
        [&](Call& call) {
            if (call.hint == L"Pass") return true;
            kept = &call.item;
            for (const wchar_t* step : {L"1", L"2", L"3"}) call.item.SendProgress(step);
            return call.item.KeepWorkItem();
        },
        kWorkerSerial);
    GatedJournal context{gate, journal};
    sender.SendAsyncMsg(L"Keeps", L"H", {}, GatedJournal::onFinal, GatedJournal::onFragment, &context);
    // The worker is serial, so after this only the kept reference holds the first item.
    ASSERT_EQ(sender.SendMsg(L"Keeps", L"Pass", {}), respType::Ok);

    kept->StopKeepWorkItem(true);
    gate.set();
    EXPECT_THAT(journal.await(4), ElementsAre(L"1", L"2", L"3", L"Ok"));
}

TEST_F(Sending, CallbacksThatThrowAreLoggedAndChangeNothing) {
    const LogCapture log;
    addWorker(L"Talks", [](Call& call) { return call.item.SendProgress(L"1"); });
    const auto throwingFragment = [](void*, wstr&, PropertyBag&, MsgBinary*) { throw coreException(L"on purpose"); };
    EXPECT_EQ(sender.SendMsg(L"Talks", L"H", {}, response, throwingFragment), respType::Ok);
    EXPECT_TRUE(log.has(L"EXCEPTION in ResponseFragmentCallback", kInfo));

    sender.SendAsyncMsg(L"Talks", L"H", {}, [](void*, wstr&, respType, PropertyBag&, MsgBinary*) { throw 1; });
    EXPECT_TRUE(log.waitFor(L"EXCEPTION in AsyncFinalResponseCallback", kInfo));
}

TEST_F(Sending, FragmentsMergeIntoOneBag) {
    addWorker(L"Parts", [](Call& call) {
        PropertyBag first = bagOf({{L"a", L"1"}, {L"b", L"1"}});
        PropertyBag second = bagOf({{L"b", L"2"}});
        return call.item.SendResponseFragment(first) && call.item.SendResponseFragment(second);
    });
    PropertyBag merged;
    EXPECT_EQ(sender.SendMsg(L"Parts", L"H", {}, response, MessageHandler::CBFragmentMerge, &merged), respType::Ok);
    EXPECT_TRUE(merged == bagOf({{L"a", L"1"}, {L"b", L"2"}}));
}

TEST_F(Sending, AsyncResultsAreCollectedOnceAndOldestFirst) {
    addWorker(L"Late", [&](Call& call) { return gate.wait() && echo(call); });
    EXPECT_EQ(sender.WaitAsyncAll(result, response), nullptr);

    void* late = sender.SendAsyncMsg(L"Late", L"H", bagOf({{L"n", L"late"}}));
    void* called = sender.SendAsyncMsg(L"Late", L"H", {}, noteResult, nullptr, &journal);
    void* first = sender.SendAsyncMsg(L"Nobody", L"H", {});
    void* second = sender.SendAsyncMsg(L"[local][local]Nobody", L"H", {});
    EXPECT_EQ(sender.GetAsyncOutstandingCount(), 3u);
    EXPECT_EQ(sender.WaitAsync(called, result, response), nullptr);
    EXPECT_EQ(sender.WaitAsync(nullptr, result, response), nullptr);

    EXPECT_EQ(sender.WaitAsyncAll(result, response), first);
    EXPECT_EQ(result, respType::NoQueueHandler);
    EXPECT_EQ(sender.WaitAsyncAll(result, response), second);
    EXPECT_EQ(sender.WaitAsync(second, result, response), nullptr);

    const Signal abort;
    SetEvent(abort.handle());
    EXPECT_EQ(sender.WaitAsync(late, result, response, nullptr, 10), nullptr);
    EXPECT_EQ(sender.WaitAsyncAll(result, response, nullptr, INFINITE, abort.handle()), nullptr);

    const std::jthread opener{[&] {
        EXPECT_TRUE(eventually([&] { return sender.GetAsyncOutstandingCount() == 0; }));
        gate.set();
    }};
    EXPECT_EQ(sender.WaitAsyncAll(result, response), late);
    EXPECT_EQ(result, respType::Ok);
    EXPECT_STREQ(response.get(L"n"), L"late");
    EXPECT_THAT(journal.await(1), ElementsAre(L"Ok"));
}

TEST_F(Sending, TheSendersContextFollowsTheRequestAndComesBackWithTheResponse) {
    addWorker(L"Context", [&](Call& call) {
        journal.note(NDC::get(L"/"));
        return call.item.SendProgress(L"");
    });
    NDC::push(L"outer");
    NDC::push(L"inner");
    const auto noteContext = [](void* journal, wstr&, PropertyBag&, MsgBinary*) {
        static_cast<Journal*>(journal)->note(NDC::get(L"/"));
    };
    sender.SendMsg(L"Context", L"H", {}, response, noteContext, &journal);
    EXPECT_EQ(NDC::getDepth(), 2);
    NDC::clear();
    sender.SendMsg(L"Context", L"H", {}, response, noteContext, &journal);
    EXPECT_THAT(journal.entries(), ElementsAre(L"outer/inner", L"outer/inner", L"", L""));
}

TEST_F(Sending, ABroadcastIsAPostToTheSystemQueue) {
    mesh().RemoveWorker(L"System");
    addWorker(L"System", [&](Call& call) {
        journal.note(call.hint + L' ' + call.request.get(L"__BroadcastEventClass__") + L' ' +
                     call.request.get(L"__BroadcastEventName__"));
        return !call.item.wantResponse();
    });
    PropertyBag data;
    sender.BroadcastMsg(L"class", L"", data);
    sender.BroadcastMsg(nullptr, L"name", data);
    EXPECT_EQ(data.size(), 0u);
    sender.BroadcastMsg(L"class", L"name", data, nullptr, L"[local]");
    EXPECT_EQ(data.size(), 2u);
    EXPECT_THAT(journal.await(1), ElementsAre(L"Broadcast class name"));
}

TEST_F(Sending, AnItemMaySendFromItsDestructor) {
    static constexpr auto kFactory = [](void* journal) -> WorkItem* {
        struct Farewell final : WorkItem {
            explicit Farewell(Journal& to) : journal{to} {}
            bool MessageHandler(wstr&, PropertyBag&, PropertyBag&) override { return served = true; }
            ~Farewell() override {
                if (served) journal.note(respTypeName(SendMsg(L"Echo", L"H", {})));
            }
            Journal& journal;
            bool served = false;
        };
        return new Farewell{*static_cast<Journal*>(journal)};
    };
    addWorker(L"Echo", echo);
    mesh().AddWorkerEx(kFactory, &journal, L"Farewell", L"");
    EXPECT_EQ(sender.SendMsg(L"Farewell", L"H", {}), respType::Ok);
    EXPECT_THAT(journal.entries(), ElementsAre(L"Ok"));
}

TEST_F(Sending, ThePoolKeepsEightEventsAndHandsThemOutReset) {
    std::vector<HANDLE> events;
    for (int i = 0; i < 9; ++i) SetEvent(events.emplace_back(AcquireWaitEvent()));
    for (HANDLE event : events) ReleaseWaitEvent(event);
    EXPECT_EQ(g_waitEvents->count, 8u);

    const WaitEvent reused{AcquireWaitEvent()};
    EXPECT_EQ(reused.get(), events[7]);
    EXPECT_EQ(WaitForSingleObject(reused.get(), 0), DWORD{WAIT_TIMEOUT});
}

}  // namespace
}  // namespace CORE
