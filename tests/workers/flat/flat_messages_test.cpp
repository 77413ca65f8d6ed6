// Who owns the bytes of a message, and on which thread a request in poll mode ends.
#include <gmock/gmock.h>
#include <relaymesh/rmx.h>

#include "tests/support/log_capture.h"
#include "tests/support/node_manager.h"

namespace CORE {
namespace {

using namespace support;
using testing::ElementsAre;

std::string textOf(const void* data, size_t size) {
    return {static_cast<const char*>(data), size};
}

/// What the callbacks of one asynchronous request were given.
struct Outcome {
    // The context is the Outcome that send passed as this. Results are appended instead of
    // overwritten, so a request that ended twice would show two entries.
    static void onFinal(void* context, int result, RmxBag*, void* data, size_t size, int*) {
        Outcome& self = *static_cast<Outcome*>(context);
        self.results.push_back(result);
        self.bytes += textOf(data, size);
        self.thread = GetCurrentThreadId();
    }

    // Fragments go into the same string as the final bytes, so the order of arrival can be read
    // from it.
    static void onFragment(void* context, RmxBag*, void* data, size_t size, int*) {
        static_cast<Outcome*>(context)->bytes += textOf(data, size);
    }

    // Hands out this as the context of both callbacks, so the Outcome must stay at its address
    // until onFinal has run.
    void send(const wchar_t* queue) {
        rmx_sendAsyncMsg(queue, L"Test", nullptr, nullptr, onFinal, onFragment, this, nullptr, 0, 0, nullptr, true);
    }

    std::vector<int> results;
    std::string bytes;
    DWORD thread = 0;
};

class FlatMessages : public testing::Test {
protected:
    // The notification only sets the wait handle, and the polling itself is left to expectPolled.
    // The lambda captures nothing, which it can do because pollable is static.
    FlatMessages() {
        rmx_capi_init_ex(nullptr, 2, L"flat", 0);
        rmx_workerPollNotif([](const wchar_t*) { rmx_waitSignal(pollable); });
    }
    // TheExitEndsEveryRequestOnceAndOnItsOwnThread has already called rmx_capi_exit by then, so a
    // second call has to be harmless.
    ~FlatMessages() override { rmx_capi_exit(); }

    /// A polled worker that notes each attachment and keeps each request open.
    void addKeeper(const wchar_t* name) {
        // Returns 1 at once when keeps is false. Otherwise the item is marked pending first and 1
        // is returned only if that worked, so the request stays open until a test answers or
        // unmarks the item in kept.
        const auto keep = [](void* context, RmxItem* item, const wchar_t*, RmxBag*, const void* data, size_t size,
                             RmxBag*, void**, size_t*, int*) {
            FlatMessages& self = *static_cast<FlatMessages*>(context);
            self.received.push_back(textOf(data, size));
            self.kept = item;
            return !self.keeps || rmx_msgMarkPending(item) ? 1 : 0;
        };
        // Lets go of an item that is still pending when its request is aborted.
        const auto abort = [](void*, RmxItem* item) { rmx_msgUnmarkPending(item); };
        ASSERT_TRUE(rmx_addWorkerEx(RMX_WORKER_POLLED, name, L"", keep, nullptr, abort, this));
    }

    /// Polls only when told to, so a lost notification fails.
    static void expectPolled(const Outcome& outcome, int result) {
        // One signal may stand for the worker's message and not yet for the end of the request, so
        // the queue is drained and the wait repeated until a result is there. If no signal comes
        // within kDeadlineMs, the assertion leaves the function.
        do {
            ASSERT_TRUE(rmx_wait(pollable, kDeadlineMs));
            while (rmx_workerPoll(nullptr)) continue;
        } while (outcome.results.empty());
        // Asks for exactly one result, so a final callback that ran twice fails here too.
        EXPECT_THAT(outcome.results, ElementsAre(result));
        EXPECT_EQ(outcome.thread, GetCurrentThreadId());
    }

    // One handle serves all tests of the fixture. A signal left over from an earlier test does no
    // harm: expectPolled then finds nothing to poll and waits again.
    static inline RmxWaitHandle* const pollable = rmx_getWaitHandle();
    std::vector<std::string> received;
    RmxItem* kept = nullptr;
    bool keeps = true;
    Outcome outcome;
};

// Sends the same buffer as a post, as an asynchronous request and as a blocking request, and
// overwrites it before the worker has been polled. The worker can see "sent" only if each call
// took its own copy before it returned.
TEST_F(FlatMessages, TheCallersBytesAreFreeAgainWhenASendReturns) {
    keeps = false;
    addKeeper(L"Late");
    std::string bytes = "sent";
    rmx_postMsgEx(L"Late", L"Test", nullptr, nullptr, bytes.data(), bytes.size(), 1);
    rmx_sendAsyncMsg(L"Late", L"Test", nullptr, nullptr, Outcome::onFinal, nullptr, &outcome, bytes.data(),
                     bytes.size(), 1, nullptr, true);
    // The handle is set beforehand, so the blocking send gives up at once. Without it this thread
    // would wait for an answer that only its own polling can bring.
    Signal givenUp;
    givenUp.set();
    EXPECT_EQ(rmx_sendMsgEx(L"Late", L"Test", nullptr, nullptr, nullptr, nullptr, nullptr, 0, givenUp.handle(),
                            bytes.data(), bytes.size(), 1, nullptr, nullptr, nullptr),
              RMX_TIMEOUT);
    std::ranges::fill(bytes, '?');

    expectPolled(outcome, RMX_OK);
    // The post and the asynchronous request must arrive. Whether the abandoned third one does is
    // left open, hence no exact count.
    EXPECT_GE(received.size(), 2u);
    EXPECT_THAT(received, testing::Each("sent"));
}

TEST_F(FlatMessages, APendingRequestIsAnsweredLaterWithItsBytesOnlyOnSuccess) {
    addKeeper(L"Keeper");
    for (const bool success : {true, false}) {
        outcome = {};
        // The lower-case name must reach the worker "Keeper", and rmx_msgGetDetails below still
        // reports the name as it was registered.
        outcome.send(L"keeper");
        ASSERT_TRUE(rmx_workerPoll(L"Keeper"));
        const wchar_t* hint = nullptr;
        RmxBag* bag = nullptr;
        // Starts with a pointer that is not null and a size that is not 0, so the check below
        // proves that both were overwritten.
        const void* data = this;
        size_t size = 1;
        EXPECT_STREQ(rmx_msgGetDetails(kept, &hint, &bag, &data, &size), L"Keeper");
        EXPECT_STREQ(hint, L"Test");
        EXPECT_STREQ(rmx_msgOperationName(kept), L"Test");
        EXPECT_TRUE(bag && !data && size == 0);

        std::string bytes = "ab";
        // The fragment brings "a" and the final response "ab". On success the outcome collects "a"
        // + "ab" = "aab"; on failure the final bytes are dropped and "a" remains.
        rmx_msgSendResponseFragment(kept, nullptr, bytes.data(), 1, 1);
        rmx_msgSendResponse(kept, success, nullptr, bytes.data(), 2, 1);
        // The callbacks run only in expectPolled, so these question marks would turn up in the
        // outcome if the bytes had not been copied.
        std::ranges::fill(bytes, '?');
        expectPolled(outcome, success ? RMX_OK : RMX_ERROR);
        EXPECT_EQ(outcome.bytes, success ? "aab" : "a");
    }
}

// No worker is involved, yet the failure has to set the notification and wait for the poll like
// any answer, instead of calling back from within the send.
TEST_F(FlatMessages, AnUnknownQueueIsReportedInThePoll) {
    outcome.send(L"Nobody");
    expectPolled(outcome, RMX_NO_QUEUE_HANDLER);
}

TEST_F(FlatMessages, ARemovedWorkerIsReportedInThePoll) {
    addKeeper(L"Removed");
    outcome.send(L"Removed");
    rmx_removeWorker(L"Removed");
    expectPolled(outcome, RMX_SHUTTING_DOWN);
}

TEST_F(FlatMessages, ALostChannelIsReportedInThePoll) {
    NodeManager nodeManager;
    RmxChannel* const channel = rmx_connect_qvnd_sharedmem();
    ASSERT_TRUE(channel);
    // With a timeout of -1 the question about "Never" stays open, so only the loss of the channel
    // can end it.
    PropertyBag endless = bagOf({{L"QueueName", L"Never"}, {L"Timeout", L"-1"}});
    rmx_sendAsyncMsg(L"System", L"IsWorkerInstalled", &endless, channel, Outcome::onFinal, nullptr, &outcome, nullptr,
                     0, 0, nullptr, true);
    // The echo's answer shows that the channel was working before the node manager is killed.
    ASSERT_EQ(rmx_sendMsg(kNodeEcho, L"Test", nullptr, nullptr, channel), RMX_OK);
    nodeManager.kill();
    expectPolled(outcome, RMX_SHUTTING_DOWN);
    rmx_close(channel);
}

// Covers four states of a request at the exit: let go by its worker, still pending, not yet
// polled, and sent after the exit. Each must get one result, on this thread.
TEST_F(FlatMessages, TheExitEndsEveryRequestOnceAndOnItsOwnThread) {
    addKeeper(L"Keeper");
    Outcome answered, pending, unpolled, tooLate;
    answered.send(L"Keeper");
    pending.send(L"Keeper");
    unpolled.send(L"Keeper");
    ASSERT_TRUE(rmx_workerPoll(nullptr));
    // Each poll handles one request and the next one overwrites kept, so the first item has to be
    // saved in between.
    RmxItem* const first = kept;
    ASSERT_TRUE(rmx_workerPoll(nullptr));
    rmx_msgUnmarkPending(first);
    rmx_capi_exit();
    tooLate.send(L"Keeper");

    for (const Outcome* ended : {&answered, &pending, &unpolled, &tooLate}) {
        EXPECT_EQ(ended->results.size(), 1u);
        EXPECT_EQ(ended->thread, GetCurrentThreadId());
    }
}

// The name is long enough to need heap storage. If the callback were given a pointer into the
// worker's own string, the removal would leave it dangling; a short name stored in place might
// hide that.
TEST_F(FlatMessages, TheNameOfANotificationOutlastsTheRemovalOfItsWorker) {
    addKeeper(L"A name that is too long to be stored in place");
    rmx_workerPollNotif([](const wchar_t* name) {
        rmx_removeWorker(name);
        EXPECT_STREQ(name, L"A name that is too long to be stored in place");
    });
    // The callback removes the worker, so its message is gone too and the poll finds nothing.
    rmx_postMsg(L"A name that is too long to be stored in place", L"Test", nullptr, nullptr);
    EXPECT_FALSE(rmx_workerPoll(nullptr));
}

// Without a final callback nobody could learn the result, so the call is refused with an error in
// the log and no message reaches the polled worker.
TEST_F(FlatMessages, ARequestWithoutAFinalCallbackIsNotSent) {
    const LogCapture log;
    addKeeper(L"Keeper");
    rmx_sendAsyncMsg(L"Keeper", L"Test", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, 0, nullptr, false);
    EXPECT_FALSE(rmx_workerPoll(nullptr));
    EXPECT_TRUE(log.has(L"rmx_sendAsyncMsg called without responseFinalCallback", kError));
}

}  // namespace
}  // namespace CORE
