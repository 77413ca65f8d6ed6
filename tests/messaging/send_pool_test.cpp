#include "messaging/pools/send_pool.h"

#include <gmock/gmock.h>
#include <relaymesh/crash.h>

#include <map>
#include <thread>

#include "tests/messaging/idle_channel.h"
#include "tests/messaging/journal.h"
#include "tests/support/log_capture.h"

namespace CORE {
namespace {

using support::eventually;
using support::Signal;
using testing::ElementsAre;

constexpr unsigned kThreshold = 4;

MessagePtr named(const wchar_t* id) {
    auto message = std::make_unique<Message>();
    message->id = id;
    return message;
}

/// Notes what the pool does with it. The message "block" holds its thread until the gate opens.
struct ProbeQueue : MessageSubQueue {
    void QueueHandler(MessagePtr message) override {
        ASSERT_TRUE(message);
        if (onMessage) onMessage(*message);
        if (message->id == L"block") {
            blocked.set();
            EXPECT_TRUE(gate.wait());
        }
        journal.note(message->id + (notesRuns && moreFollow() ? L"+" : L""));
    }
    void QueueDiscard(MessagePtr message) override { journal.note(wstr{L"discard "} + message->id); }
    void QueueGracefulShutdownComplete() override { journal.note(L"complete"); }
    void QueueIdle() override {
        if (notesRuns) journal.note(L"idle");
        if (onIdle) std::exchange(onIdle, nullptr)();
    }

    std::function<void(Message&)> onMessage;
    std::function<void()> onIdle;  ///< once
    bool notesRuns = false;  ///< "+" behind a message that had more behind it, and "idle" at the end of such a run
    support::Journal journal;
    Signal blocked;
    Signal gate;
};

class SendPool : public testing::Test {
protected:
    ~SendPool() override {
        pool->Shutdown();
        EXPECT_TRUE(eventually([&] { return pool->RefCount() == 1; })) << "a thread has not ended";
        EXPECT_EQ(pool->pendingCount(), 0);
    }

    Ref<ProbeQueue> attached() {
        auto queue = makeRef<ProbeQueue>();
        pool->Attach(*queue);
        return queue;
    }

    /// A sub-queue whose thread is held, with these messages waiting.
    Ref<ProbeQueue> blockedWith(std::initializer_list<const wchar_t*> waiting) {
        auto queue = attached();
        pool->Post(*queue, named(L"block"));
        EXPECT_TRUE(queue->blocked.wait());
        for (const wchar_t* id : waiting) pool->Post(*queue, named(id));
        return queue;
    }

    const Ref<MessageQueueShared> pool = makeRef<MessageQueueShared>("test pool", 0, kThreshold);
};

TEST_F(SendPool, ServesEachSubQueueInOrderAndByOneThreadAtATime) {
    constexpr int kProducers = 4;
    constexpr int kEach = 500;
    struct Tally {
        std::atomic<int> inside = 0;
        int next[kProducers] = {};
    } tallies[3];
    std::vector<Ref<ProbeQueue>> queues;
    for (Tally& tally : tallies) {
        queues.emplace_back(attached())->onMessage = [&tally](Message& message) {
            EXPECT_EQ(++tally.inside, 1);
            EXPECT_EQ(message.hint.toInt(), tally.next[message.id.toInt()]++);
            --tally.inside;
        };
    }

    std::vector<std::jthread> producers;
    for (int producer = 0; producer < kProducers; ++producer) {
        producers.emplace_back([&, producer] {
            for (int i = 0; i < kEach * 3; ++i) {
                auto message = named(wstr{producer});
                message->hint = i / 3;
                pool->Post(*queues[i % 3], std::move(message));
            }
        });
    }
    for (const auto& queue : queues) EXPECT_EQ(queue->journal.await(kProducers * kEach).size(), kProducers * kEach);
    EXPECT_LE(pool->highWaterMark(), static_cast<int>(3 * (kThreshold + 1) + 2 * kProducers));
}

TEST_F(SendPool, SubQueuesMadeReadyTogetherEachGetAThread) {
    // Each round needs one thread more than the pool has idle, and none of them ends before all have begun.
    for (int count = 2; count <= 12; ++count) {
        std::vector<Ref<ProbeQueue>> queues;
        for (int i = 0; i < count; ++i) queues.push_back(attached());
        for (const auto& queue : queues) pool->Post(*queue, named(L"block"));
        for (const auto& queue : queues) EXPECT_TRUE(queue->blocked.wait());
        for (const auto& queue : queues) queue->gate.set();
        for (const auto& queue : queues) queue->journal.await(1);
    }
}

TEST_F(SendPool, AConsumerKnowsWhenMoreFollowAndHearsWhenTheyAreDone) {
    const auto queue = blockedWith({L"a", L"b"});
    queue->notesRuns = true;
    queue->onIdle = [&] { pool->Post(*queue, named(L"meanwhile")); };
    queue->gate.set();
    EXPECT_THAT(queue->journal.await(5), ElementsAre(L"block", L"a+", L"b", L"idle", L"meanwhile"));

    const auto alone = attached();
    alone->notesRuns = true;
    pool->Post(*alone, named(L"x"));
    alone->journal.await(1);
    pool->Post(*alone, named(L"y"));
    alone->journal.await(2);
    pool->Post(*alone, named(L"z"));
    EXPECT_THAT(alone->journal.await(3), ElementsAre(L"x", L"y", L"z"));

    // What followed went away while the one before was being consumed.
    const auto emptied = blockedWith({L"a", L"gone", L"gone"});
    emptied->notesRuns = true;
    emptied->onMessage = [&](Message& message) {
        if (message.id == L"a") EXPECT_TRUE(pool->RemoveQueued(*emptied, L"gone", nullptr));
    };
    emptied->gate.set();
    EXPECT_THAT(emptied->journal.await(3), ElementsAre(L"block", L"a+", L"idle"));
}

TEST_F(SendPool, AProducerAboveTheThresholdWaitsUntilThereIsSpace) {
    const std::map<std::string, std::function<void(ProbeQueue&)>> reliefs = {
        {"consumed", [](ProbeQueue& queue) { queue.gate.set(); }},
        {"removed", [&](ProbeQueue& queue) { EXPECT_TRUE(pool->RemoveQueued(queue, L"twice", nullptr)); }},
        {"closed", [&](ProbeQueue& queue) { pool->CloseQueue(queue, false); }},
        {"stopped", [&](ProbeQueue&) { pool->Shutdown(); }},
    };
    for (const char* how : {"consumed", "removed", "closed", "stopped"}) {
        ASSERT_TRUE(eventually([&] { return pool->pendingCount() == 0; }));
        const auto queue = blockedWith({L"twice", L"twice", L"c", L"d"});
        Signal posted;
        const std::jthread producer{[&] {
            pool->Post(*queue, named(L"one too many"));
            posted.set();
        }};
        EXPECT_TRUE(eventually([&] { return pool->pendingCount() == kThreshold + 1; }));
        EXPECT_FALSE(posted.wait(100)) << how;

        reliefs.at(how)(*queue);
        EXPECT_TRUE(posted.wait()) << how;
        queue->gate.set();
    }
}

TEST_F(SendPool, NeitherTheConsumerNorAControlWordEverWaits) {
    const auto queue = attached();
    queue->onMessage = [&](Message& message) {
        if (message.id != L"seed") return;
        for (unsigned i = 0; i < 3 * kThreshold; ++i) pool->Post(*queue, named(L"own"));
    };
    pool->Post(*queue, named(L"seed"));
    EXPECT_EQ(queue->journal.await(1 + 3 * kThreshold).size(), 1 + 3 * kThreshold);

    struct StalledChannel : MessageChannel {
        void QueueHandler(MessagePtr message) override {
            probe.QueueHandler(message->kind == MessageKind::KeepAliveResponse ? named(L"word") : std::move(message));
        }
        void QueueGracefulShutdownComplete() override {}
        void ChannelClose(bool) override {}
        uint32_t ChannelRecv(void*, uint32_t, uint32_t) override { return 0; }
        bool ChannelSend(const void*, uint32_t, uint32_t) override { return false; }
        ProbeQueue probe;
    };
    const auto channel = makeRef<StalledChannel>();
    pool->Attach(*channel);
    pool->Post(*channel, named(L"block"));
    ASSERT_TRUE(channel->probe.blocked.wait());
    for (const wchar_t* id : {L"a", L"b", L"c", L"d", L"e"}) pool->PostWithoutWaiting(*channel, named(id));
    pool->PostControl(*channel, true);
    channel->probe.gate.set();
    EXPECT_THAT(channel->probe.journal.await(7), ElementsAre(L"block", L"word", L"a", L"b", L"c", L"d", L"e"));
    channel->Abort();
}

TEST_F(SendPool, AGracefulCloseDrainsAndTakesOnlyContinuations) {
    const auto queue = blockedWith({L"a"});
    EXPECT_TRUE(pool->CloseQueue(*queue, true));
    pool->Post(*queue, named(L"late"));
    pool->PostContinuation(*queue, named(L"rest"));
    queue->gate.set();
    queue->journal.await(5);

    pool->PostContinuation(*queue, named(L"too late"));
    pool->CloseQueue(*queue, false);
    EXPECT_THAT(queue->journal.entries(),
                ElementsAre(L"discard late", L"block", L"a", L"rest", L"complete", L"discard too late"));
}

TEST_F(SendPool, AnImmediateCloseDiscardsAndCompletesAfterTheMessageInHand) {
    const auto queue = blockedWith({L"a", L"b"});
    pool->CloseQueue(*queue, true);
    pool->CloseQueue(*queue, false);
    EXPECT_THAT(queue->journal.entries(), ElementsAre(L"discard a", L"discard b"));
    queue->gate.set();
    EXPECT_THAT(queue->journal.await(4), ElementsAre(L"discard a", L"discard b", L"block", L"complete"));
}

TEST_F(SendPool, AnIdleSubQueueCompletesAtOnceAndADetachedOneNever) {
    const auto idle = attached();
    pool->CloseQueue(*idle, true);
    EXPECT_THAT(idle->journal.entries(), ElementsAre(L"complete"));

    const auto detached = makeRef<ProbeQueue>();
    pool->Post(*detached, named(L"a"));
    EXPECT_FALSE(pool->CloseQueue(*detached, true));
    EXPECT_THAT(detached->journal.entries(), ElementsAre(L"discard a"));
}

TEST_F(SendPool, DiscardsAndCompletionsRunWithoutThePoolsLock) {
    struct Reentrant : ProbeQueue {
        void QueueDiscard(MessagePtr) override { useFromAnotherThread(); }
        void QueueGracefulShutdownComplete() override { useFromAnotherThread(); }
        std::function<void()> useFromAnotherThread;
    };
    const auto other = attached();
    const auto queue = makeRef<Reentrant>();
    queue->useFromAnotherThread = [&] {
        const size_t served = other->journal.entries().size();
        pool->Post(*other, named(L"a"));
        EXPECT_EQ(other->journal.await(served + 1).size(), served + 1);
    };
    pool->Attach(*queue);
    pool->CloseQueue(*queue, false);
    pool->Post(*queue, named(L"late"));
    EXPECT_EQ(other->journal.entries().size(), 2u);
}

TEST_F(SendPool, RemovesByExactIdAndChannelAndKeepsWhatReaddressesARequest) {
    const support::IdleChannel channel;
    const auto queue = blockedWith({L"ID", L"id"});
    auto arrived = named(L"id");
    arrived->SetChannel(channel.get());
    pool->Post(*queue, std::move(arrived));
    for (const auto [name, result] : {std::pair{L"response", respType::Ok}, {L"readdressing", respType::Readdressed}}) {
        auto response = named(name);
        response->kind = MessageKind::Response;
        response->correlationId = L"id";
        response->SetRespType(result);
        pool->PostWithoutWaiting(*queue, std::move(response));
    }

    EXPECT_TRUE(pool->RemoveQueued(*queue, L"id", channel.get()));
    EXPECT_FALSE(pool->RemoveQueued(*queue, L"id", channel.get()));
    EXPECT_FALSE(pool->RemoveQueuedResponses(*queue, L"id", channel.get(), true));
    EXPECT_TRUE(pool->RemoveQueuedResponses(*queue, L"id", channel.get(), false));
    EXPECT_FALSE(pool->RemoveQueuedResponses(*queue, L"id", channel.get(), false));
    pool->CloseQueue(*queue, true);
    queue->gate.set();
    EXPECT_THAT(queue->journal.await(5), ElementsAre(L"block", L"ID", L"id", L"readdressing", L"complete"));
}

TEST_F(SendPool, ASubQueueThatWasEmptiedWhileReadyIsGivenNoMessage) {
    const auto queue = attached();
    size_t removed = 0;
    for (int i = 0; i < 2000; ++i) {
        pool->Post(*queue, named(L"id"));
        removed += pool->RemoveQueued(*queue, L"id", nullptr);
    }
    EXPECT_EQ(queue->journal.await(2000 - removed).size(), 2000 - removed);
}

TEST_F(SendPool, SurvivesAHandlerThatThrowsOrFaults) {
    const support::LogCapture log;
    const auto queue = attached();
    queue->onMessage = [](Message& message) {
        if (message.id == L"throw") throw coreException(L"on purpose");
        if (message.id != L"fault") return;
        EnableStackTrace(false);
        RaiseException(EXCEPTION_ACCESS_VIOLATION, 0, 0, nullptr);
    };
    for (const wchar_t* id : {L"throw", L"fault", L"fine"}) pool->Post(*queue, named(id));
    EXPECT_THAT(queue->journal.await(1), ElementsAre(L"fine"));
    EXPECT_TRUE(log.has(L"EXCEPTION in MessageQueueShared::QueueHandler, error on purpose", kError));
    EXPECT_EQ(log.count(L"EXCEPTION in MessageQueueShared::QueueHandler", kError), 2u);
}

}  // namespace
}  // namespace CORE
