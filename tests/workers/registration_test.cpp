// Adding workers, waiting for them, and removing them while they work.
#include <relaymesh/coreportable.h>

#include <atomic>
#include <map>
#include <thread>

#include "tests/support/log_capture.h"
#include "tests/workers/scripts.h"

namespace {

using namespace CORE;
using namespace support;

using Registration = FrameworkTest;
using RemovalOf = EachKind;
INSTANTIATE_TEST_SUITE_P(, RemovalOf, testing::Values(kWorkerPooled, kWorkerSerial), kindName);

TEST_F(Registration, ARefusedWorkerLeavesTheInstalledOneAloneAndLetsGoOfItsExtension) {
    addWorker(L"Chat", signAs(L"real"), kWorkerPerSession);
    const auto extension = makeRef<coreref>();
    const auto add = [&](const wchar_t* name) {
        return refusalOf([&] { mesh().AddWorker(nullptr, name, L"", kWorkerSerial, extension.get()); });
    };

    for (const wchar_t* nameless : {L"", static_cast<const wchar_t*>(nullptr)})
        EXPECT_EQ(add(nameless), L"Worker must have a name");
    for (const wchar_t* taken : {L"Chat", L"CHAT", L"Chat3"}) {
        extension->AddRef();
        EXPECT_EQ(add(taken), L"Worker already installed");
    }
    EXPECT_EQ(extension->RefCount(), 1);
    EXPECT_EQ(text(ask(L"Chat").bag, L"by"), L"real");
}

TEST_F(Registration, RemovalGoesByTheWorkersOwnName) {
    const LogCapture log;
    addWorker(L"Chat", echo, kWorkerPerSession);
    addWorker(Relaymesh::UserQueueName(L"Talk", coreportable::getSessionId()), echo, kWorkerPerSession);

    mesh().RemoveWorker(L"Chat7");
    EXPECT_TRUE(log.has(L"CORE::RelaymeshInt::RemoveWorker: Unable to find worker 'Chat7' to shut down.", kError));
    mesh().RemoveWorker(L"CHAT");
    mesh().RemoveWorker(L"Talk");
    EXPECT_EQ(log.count(L"Relaymesh Worker Shutdown, Name="), 2U);
    EXPECT_EQ(ask(L"Chat").result, respType::NoQueueHandler);
}

TEST_F(Registration, AWaitEndsWhenTheWorkerIsThereAndRunning) {
    addWorker(L"Asleep", echo, kWorkerPaused);
    EXPECT_FALSE(mesh().IsWorkerInstalled(L"Asleep", 20));
    EXPECT_FALSE(mesh().IsWorkerInstalled(L"Chat"));

    Journal<bool> results;
    const std::jthread exact{[&] { results.add(mesh().IsWorkerInstalled(L"CHAT", INFINITE)); }};
    const std::jthread perSession{[&] { results.add(mesh().IsWorkerInstalled(L"Chat4", INFINITE)); }};
    const std::jthread inVain{[&] { results.add(mesh().IsWorkerInstalled(L"Never", INFINITE)); }};
    // Gives the three the time to be waiting, though they must succeed without it too.
    EXPECT_FALSE(mesh().IsWorkerInstalled(L"Chat", 100));
    addWorker(L"Chat", echo, kWorkerPerSession);
    EXPECT_THAT(results.waitFor(2), testing::ElementsAre(true, true));

    Relaymesh::Shutdown();
    EXPECT_THAT(results.waitFor(3), testing::ElementsAre(true, true, false));
}

TEST_F(Registration, RemovalAnswersTheQueuedAndWaitsForTheRunning) {
    Gate gate;
    addWorker(L"Slow", gate.handler(), kWorkerSerial);
    const Pending running{L"Slow"};
    ASSERT_TRUE(gate.entered.wait());
    const Pending queued{L"Slow"};

    Signal removed;
    const std::jthread remover{[&] {
        mesh().RemoveWorker(L"Slow");
        removed.set();
    }};
    EXPECT_EQ(queued.answer().result, respType::ShuttingDown);
    EXPECT_FALSE(removed.wait(50));
    gate.open.set();
    EXPECT_TRUE(removed.wait());
    EXPECT_EQ(running.answer().result, respType::Ok);
}

TEST_P(RemovalOf, KeptRequestsAreAnsweredShuttingDown) {
    Keeper keeper;
    Signal secondAborted;
    const auto onAbort = [&](WorkItem& item) {
        if (&item == &keeper.item(0))
            item.StopKeepWorkItem(false);
        else
            secondAborted.set();
    };
    addScriptedWorker(L"Keeper", {.onMessage = keeper.handler(), .onAbort = onAbort}, GetParam());
    const Pending stoppedAtOnce{L"Keeper"};
    keeper.item(0);
    const Pending stoppedLater{L"Keeper"};
    WorkItem& laterItem = keeper.item(1);

    Signal removed;
    const std::jthread remover{[&] {
        mesh().RemoveWorker(L"Keeper");
        removed.set();
    }};
    EXPECT_EQ(stoppedAtOnce.answer().result, respType::ShuttingDown);
    EXPECT_TRUE(secondAborted.wait());
    EXPECT_FALSE(removed.wait(50));
    EXPECT_NE(laterItem.GetExtensionData(), nullptr);
    laterItem.StopKeepWorkItem(false);
    EXPECT_TRUE(removed.wait());
    EXPECT_EQ(stoppedLater.answer().result, respType::ShuttingDown);
}

TEST_P(RemovalOf, AHandlerMayRemoveItsOwnWorkerAndKeepsTheExtensionUntilItReturns) {
    auto token = std::make_shared<int>();
    const std::weak_ptr<int> extensionLives = token;
    addWorker(
        L"Once",
        [token = std::move(token), &extensionLives](Call& call) {
            mesh().RemoveWorker(L"Once");
            return !extensionLives.expired() && call.item.GetState() == WorkItem::ShutDown;
        },
        GetParam());
    EXPECT_EQ(ask(L"Once").result, respType::Ok);
    EXPECT_TRUE(eventually([&] { return extensionLives.expired(); }));
    EXPECT_EQ(ask(L"Once").result, respType::NoQueueHandler);
}

TEST_F(Registration, StateAndAbortHandlersMayRemoveTheirOwnWorker) {
    addScriptedWorker(L"AtOnce", {.onState = [](WorkItem&, int) { mesh().RemoveWorker(L"AtOnce"); }});
    EXPECT_FALSE(mesh().IsWorkerInstalled(L"AtOnce"));

    Keeper keeper;
    addScriptedWorker(L"Offended", {.onMessage = keeper.handler(), .onAbort = [](WorkItem& item) {
                                        mesh().RemoveWorker(L"Offended");
                                        item.StopKeepWorkItem(false);
                                    }});
    const Pending request{L"Offended"};
    keeper.item();
    request.cancel();
    EXPECT_FALSE(mesh().IsWorkerInstalled(L"Offended"));
}

TEST_P(RemovalOf, UnderLoadEveryRequestIsAnsweredAndNoHandlerOutlivesIt) {
    constexpr int kRounds = 40;
    std::atomic<int> handled = 0;
    std::atomic<int> inside = 0;
    std::atomic<bool> installed = false;
    const auto onMessage = [&](Call& call) {
        ++inside;
        EXPECT_TRUE(installed);
        const bool keep = call.hint == L"Keep" && call.item.KeepWorkItem();
        ++handled;
        --inside;
        return !keep;
    };

    Journal<respType> results;
    std::vector<std::jthread> senders;
    for (int sender = 0; sender < 5; ++sender) {
        senders.emplace_back([&results, sender](const std::stop_token& stop) {
            while (!stop.stop_requested()) {
                if (sender < 3) {
                    results.add(ask(L"Busy", sender == 0 ? L"Keep" : L"Plain").result);
                    continue;
                }
                const Pending burst[] = {Pending{L"Busy"}, Pending{L"Busy"}, Pending{L"Busy"}, Pending{L"Busy"}};
                for (const Pending& request : burst) results.add(request.answer().result);
            }
        });
    }

    for (int round = 0; round < kRounds; ++round) {
        installed = true;
        handled = 0;
        addScriptedWorker(L"Busy",
                          {.onMessage = onMessage, .onAbort = [](WorkItem& item) { item.StopKeepWorkItem(false); }},
                          GetParam());
        EXPECT_TRUE(eventually([&] { return handled > 10; }));
        mesh().RemoveWorker(L"Busy");
        installed = false;
        EXPECT_EQ(inside, 0);
    }
    senders.clear();

    std::map<respType, int> counts;
    for (const respType result : results.entries()) ++counts[result];
    EXPECT_GT(counts[respType::Ok], kRounds);
    EXPECT_GT(counts[respType::ShuttingDown], 0);
    EXPECT_THAT(
        counts,
        testing::Each(testing::Key(testing::AnyOf(respType::Ok, respType::ShuttingDown, respType::NoQueueHandler))));
}

}  // namespace
