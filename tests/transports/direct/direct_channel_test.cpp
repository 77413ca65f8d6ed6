#include <gmock/gmock.h>

#include <mutex>

#include "libs/common/scope_exit.h"
#include "messaging/hooks.h"
#include "tests/support/files.h"
#include "tests/support/keeping_worker.h"
#include "tests/support/nested_bag.h"
#include "tests/support/node_manager.h"
#include "tests/support/reader_stop.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/scoped_hook.h"
#include "transports/direct/direct_protocol.h"
#include "transports/direct/direct_routing.h"
#include "transports/shared_memory/shared_mem_channel.h"
#include "wine/stand_in.h"

namespace {

/// Stops the reader of a channel to the node manager once it is woken while a direct channel is being made on it, so
/// that what the node manager sends next waits in its queues.
support::ReaderStop g_readerStop;

bool whileMade(const CORE::SharedMemChannel& channel) {
    const CORE::coresync lock{channel.stateLock};
    return channel.direct.isPending();
}

DWORD WINAPI waitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL all, DWORD timeoutMs) {
    const DWORD result = RMX_REAL(L"kernel32.dll", WaitForMultipleObjects)(count, handles, all, timeoutMs);
    g_readerStop.afterWait(result, count, handles, whileMade);
    return result;
}

}  // namespace

RMX_REPLACE(WaitForMultipleObjects, waitForMultipleObjects);

namespace CORE {
namespace {

using namespace support;

/// "Count" takes the numbers 0, 1, 2... and answers how far it got in order; "Parts" echoes in a fragment and in the
/// answer; "Who" describes the sender.
void addServiceWorker(const wchar_t* name, unsigned long flags) {
    addWorker(
        name,
        [next = 0](Call& call) mutable {
            if (call.hint == L"Hang") return call.item.KeepWorkItem();
            if (call.hint == L"Count") {
                if (call.request.getInt(L"n") == next) ++next;
                call.response.setInt(L"inOrder", next);
            } else if (call.hint == L"Parts") {
                call.item.SendResponseFragment(call.request);
                return echo(call);
            } else if (call.hint == L"Who") {
                call.response.setInt(L"pid", call.item.msgPid());
                call.response.set(L"exe", call.item.msgExecutableName());
                call.response.setBool(L"proven", call.item.msgSecureParams());
                call.response.setBool(L"direct", call.item.GetDirectChannelForWorkItem() != nullptr);
            } else {
                return echo(call);
            }
            return true;
        },
        flags | kWorkerSerial);
}

/// Offers its first argument as a queue, and asks whichever queue its parent names. With "plain" it takes no direct
/// channel.
TEST_ROLE(service) {
    const bool plain = args.size() > 1 && args[1] == L"plain";
    RunningFramework framework{{.flags = kStartSessionSide | (plain ? kStartNoDirectChannels : 0u), .ready = false}};
    addServiceWorker(args.at(0).c_str(), kWorkerAnnounced);
    addServiceWorker((args.at(0) + L"Chat").c_str(), kWorkerPerSession);
    addKeepingWorker((args.at(0) + L"Keeper").c_str());
    Relaymesh::Ready();
    const Channel channel = awaitSessionChannel();
    while (const auto queue = hearParent()) {
        const Answer answer = ask(widen(*queue).c_str(), L"Who", {}, {.channel = channel.get()});
        tellParent(answer.result != respType::Ok ? "failed" : answer.bag.getBool(L"direct") ? "direct" : "relayed");
    }
    return 0;
}

class DirectChannelTest : public testing::Test {
protected:
    ChildProcess startService(const std::wstring& queue, const wchar_t* kind = L"direct") {
        auto service = ChildProcess::role("service", {queue, kind});
        for (const std::wstring& name : {queue, queue + L"Chat1", queue + L"Keeper"}) {
            EXPECT_TRUE(eventually([&] {
                return ask(L"System", L"IsWorkerInstalled", bagOf({{L"QueueName", name.c_str()}}),
                           {.channel = channel.get()})
                           .result == respType::Ok;
            }));
        }
        return service;
    }

    Answer send(const wchar_t* queue, const wchar_t* hint, const PropertyBag& bag = {}) {
        return ask(queue, hint, bag, {.channel = channel.get()});
    }

    int64_t nodeManagerCount() { return send(L"System", L"Diag").bag.getInt64(L"Dispatch_TotalCount"); }

    NodeManager nodeManager;
    RunningFramework framework{{.flags = kStartSessionSide}};
    Channel channel = awaitSessionChannel();
};

TEST_F(DirectChannelTest, TrafficLeavesTheNodeManagerAndTheWorkerSeesTheTrueSender) {
    const auto service = startService(L"Service");
    const PropertyBag first = send(L"Service", L"Who").bag;
    EXPECT_TRUE(first.getBool(L"direct", false));
    EXPECT_EQ(first.getInt(L"pid", 0), static_cast<int>(GetCurrentProcessId()));
    EXPECT_EQ(first.get(L"exe", L""), L"direct_channel_test");
    EXPECT_TRUE(first.getBool(L"proven", false));

    const int64_t before = nodeManagerCount();
    for (const size_t size : {0, 100, 32'753, 3'000'000}) EXPECT_TRUE(echoes(channel, L"Service", size));
    EXPECT_EQ(nodeManagerCount(), before + 1) << "only the question itself";

    EXPECT_TRUE(echoes(channel, L"ServiceChat1", 100'000)) << "a further queue, under its per-session name";
    EXPECT_TRUE(send(L"ServiceChat1", L"Who").bag.getBool(L"direct", false));
}

// Whatever holds, relays, cuts up or collects a request or its answer on the way must not wrap its bag any deeper.
TEST_F(DirectChannelTest, ABagAtTheDepthLimitPassesEveryWayAndAtEveryStep) {
    const auto service = startService(L"Service");
    const auto forwarder = startService(L"Forwarder");
    addServiceWorker(L"Local", 0);
    const Channel tcp = closing(mesh().ConnectChannel(channelTypes::socket, nullptr, nullptr, L"127.0.0.1", nullptr,
                                                      nullptr, nullptr, nodeManager.port()));
    const wstr throughForwarder = wstr::printf(L"[direct_channel_test\\1\\%u][]Service", forwarder.pid());
    const struct {
        const wchar_t* queue;
        MessageChannel* channel;
        size_t fragments;  ///< The node manager's own queue sends none.
        const char* way;
    } ways[] = {
        {L"Service", channel.get(), 1, "held while the direct channel is made"},
        {L"Service", channel.get(), 1, "by the direct channel"},
        {L"ServiceChat1", channel.get(), 1, "held while a further queue is added to the direct channel"},
        {L"ServiceChat1", channel.get(), 1, "by the direct channel to a further queue"},
        {L"[]Service", channel.get(), 1, "along a route to this machine"},
        {throughForwarder.c_str(), channel.get(), 1, "relayed by another process"},
        {L"Service", tcp.get(), 1, "over TCP through the node manager"},
        {kNodeEcho, channel.get(), 0, "to the node manager over shared memory"},
        {kNodeEcho, tcp.get(), 0, "to the node manager over TCP"},
        {L"Local", nullptr, 1, "within the process"},
    };
    // Those sent ahead of the last wait too, in the node manager or in this process. The last one collects its
    // fragment into its answer; the others have it apart. The attachment takes every message over several blocks.
    constexpr int kAhead = 2;
    const PropertyBag deepest = nestedBag(PropertyBag::kMaxDepth);
    const std::vector<uint8_t> attachment(100'000, 7);
    for (const auto& way : ways) {
        const SendOptions options{.channel = way.channel, .attachment = attachment};
        std::vector<Pending> ahead;
        for (int i = 0; i < kAhead; ++i) ahead.emplace_back(way.queue, L"Parts", deepest, options);
        std::vector<Answer> answers{ask(way.queue, L"Parts", deepest, options)};
        for (const Pending& request : ahead) answers.push_back(request.answer());
        for (const Answer& answer : answers) {
            EXPECT_EQ(answer.result, respType::Ok) << way.way;
            EXPECT_TRUE(answer.bag == deepest) << way.way;
            EXPECT_EQ(answer.attachment, attachment) << way.way;
            EXPECT_EQ(answer.fragments.size(), way.fragments) << way.way;
            for (const PropertyBag& fragment : answer.fragments) EXPECT_TRUE(fragment == deepest) << way.way;
        }
    }
    EXPECT_NE(MessageHandler::GetDirectChannelForQueue(channel.get(), L"ServiceChat1"), nullptr);
}

/// Keeps each re-addressing answer that comes to this process as it came, before the direct channels read it.
class SeenReaddressing {
public:
    static std::vector<PropertyBag> take() {
        const std::scoped_lock lock{lock_};
        return std::exchange(answers_, {});
    }

private:
    static bool see(MessagePtr& message, MessageChannel& channel) {
        if (message->IsResponse() && message->GetRespType() == respType::Readdressed) {
            const std::scoped_lock lock{lock_};
            answers_.push_back(message->bag);
        }
        return direct::ReceiveHook(message, channel);
    }

    ScopedHook<decltype(DirectSharedMemRequestHook)> hook_{DirectSharedMemRequestHook, see};
    static inline std::mutex lock_;
    static inline std::vector<PropertyBag> answers_;
};

class ReaddressingTest : protected SeenReaddressing, public DirectChannelTest {};

// Peers of every build read the request's bag from "messageBody" beside what the request was. Only a bag that would be
// one level too deep there comes on top, with the rest in a sub-bag of its own.
TEST_F(ReaddressingTest, TheAnswerWrapsTheRequestsBagUnlessThatWouldTakeItBeyondTheDepthLimit) {
    const auto a = startService(L"A");
    const auto b = startService(L"B");
    const struct {
        const wchar_t* queue;  ///< Each one's first request is held.
        size_t depth;
        bool wrapped;
    } cases[] = {
        {L"A", 0, true},
        {L"AChat1", PropertyBag::kMaxDepth - 1, true},
        {L"B", PropertyBag::kMaxDepth, false},
    };
    for (const auto& each : cases) {
        const PropertyBag request = nestedBag(each.depth);
        const Answer answer = send(each.queue, L"Echo", request);
        EXPECT_EQ(answer.result, respType::Ok) << each.depth;
        EXPECT_TRUE(answer.bag == request) << each.depth;

        const std::vector<PropertyBag> seen = take();
        ASSERT_EQ(seen.size(), 1u) << each.depth;
        const PropertyBag& readdressing = seen.front();
        EXPECT_EQ(readdressing.isBag(L"messageBody"), each.wrapped) << each.depth;
        EXPECT_EQ(readdressing.contains(direct::kReaddressing), !each.wrapped) << each.depth;
        const PropertyBag about = each.wrapped ? readdressing : readdressing.getBag(direct::kReaddressing);
        EXPECT_NE(about.getInt64(L"targetId", 0), 0) << each.depth;
        EXPECT_EQ(about.get(L"queueHint", L""), L"Echo") << each.depth;
        EXPECT_EQ(about.getInt(L"messageStyle", 0), static_cast<int>(MessageKind::Request)) << each.depth;
        PropertyBag body = each.wrapped ? readdressing.getBag(L"messageBody") : readdressing;
        body.remove(direct::kReaddressing);
        EXPECT_TRUE(body == request) << each.depth;
    }
}

TEST_F(DirectChannelTest, TheRouteToThisMachineNeedsNoChannel) {
    const auto service = startService(L"Service");
    for (int i = 0; i < 2; ++i) EXPECT_TRUE(ask(L"[]Service", L"Who").bag.getBool(L"direct", false));
}

TEST_F(DirectChannelTest, OrderHoldsAcrossTheSwitch) {
    const auto service = startService(L"Service");
    for (const wchar_t* queue : {L"Service", L"ServiceChat1"}) {
        std::vector<Pending> requests;
        int sent = 0;
        const auto number = [&] { return bagOf({{L"n", wstr{sent++}.c_str()}}); };
        for (int afterSwitch = 0; afterSwitch < 50;) {
            mesh().PostMsg(queue, L"Count", number(), channel.get());
            requests.emplace_back(queue, L"Count", number(), SendOptions{.channel = channel.get()});
            if (MessageHandler::GetDirectChannelForQueue(channel.get(), queue)) ++afterSwitch;
            if (requests.size() % 200 == 0) ASSERT_EQ(requests.back().answer().result, respType::Ok);
        }
        EXPECT_EQ(requests.back().answer().bag.getInt(L"inOrder", 0), sent);
        for (const Pending& request : requests) ASSERT_EQ(request.answer().result, respType::Ok);
    }
}

TEST_F(DirectChannelTest, ACancelReachesItsRequestBeforeDuringAndAfterTheSwitch) {
    const auto service = startService(L"Service");
    for (int batch = 0; batch < 3; ++batch) {
        for (int i = 0; i < 100; ++i) {
            const Pending request{L"ServiceKeeper", L"Hang", {}, {.channel = channel.get()}};
            request.cancel();
            ASSERT_EQ(request.answer().result, respType::Cancelled);
        }
        ASSERT_TRUE(eventually([&] { return send(L"ServiceKeeper", L"Count").bag.getInt(L"kept", -1) == 0; }));
    }
    EXPECT_NE(MessageHandler::GetDirectChannelForQueue(channel.get(), L"ServiceKeeper"), nullptr);
}

TEST_F(DirectChannelTest, ARequestCancelledWhileItsChannelIsMadeLeavesTheWayToItsQueue) {
    const auto service = startService(L"Service");
    const auto plain = startService(L"Plain", L"plain");
    const Channel tcp = closing(mesh().ConnectChannel(channelTypes::socket, nullptr, nullptr, L"127.0.0.1", nullptr,
                                                      nullptr, nullptr, nodeManager.port()));
    const auto plainKeeps = [&] {
        return ask(L"PlainKeeper", L"Count", {}, {.channel = tcp.get()}).bag.getInt(L"kept");
    };
    // Relayed; its cancel, sent last, tells when the node manager has read the one before.
    const Pending marker{L"PlainKeeper", L"Hang", {}, {.channel = channel.get()}};
    ASSERT_TRUE(eventually([&] { return plainKeeps() == 1; }));

    // The node manager holds both until the channel is made, and then re-addresses them in turn; this process reads
    // the first of those answers only once the last request has been cancelled.
    g_readerStop.channel = static_cast<SharedMemChannel*>(channel.get());
    g_readerStop.armed = true;
    const ScopeExit release{[] { g_readerStop.release(); }};
    // The first answer fills more blocks than the node manager can write before this process reads, so the second
    // waits in the node manager's queue.
    const Pending first{
        L"Service", L"Who", {}, {.channel = channel.get(), .attachment = std::vector<uint8_t>(100'000)}};
    const Pending last{L"ServiceKeeper", L"Hang", {}, {.channel = channel.get()}};
    ASSERT_TRUE(g_readerStop.stopped.wait());
    last.cancel();
    marker.cancel();
    ASSERT_TRUE(eventually([&] { return plainKeeps() == 0; }));
    g_readerStop.released.set();

    EXPECT_TRUE(first.answer().bag.getBool(L"direct", false));
    EXPECT_EQ(last.answer().result, respType::Cancelled);
    EXPECT_EQ(send(L"ServiceKeeper", L"Count").bag.getInt(L"kept", -1), 0);
    EXPECT_TRUE(MessageHandler::GetDirectChannelForQueue(channel.get(), L"ServiceKeeper"))
        << "the cancel took the answer that re-addressed it, and with it the way to its queue";
}

TEST_F(DirectChannelTest, ClientsThatAskEachOtherInARingAllConnect) {
    ChildProcess services[] = {startService(L"A"), startService(L"B"), startService(L"C")};
    const char* const next[] = {"B", "C", "A"};
    for (size_t i = 0; i < 3; ++i) services[i].writeLine(next[i]);
    for (auto& service : services) EXPECT_EQ(service.readLine(), "direct");
    EXPECT_EQ(services[1].ask("A"), "relayed") << "A opened that channel, and would not authorise what comes by it";
}

// The way back is noted on the channel by which a request leaves, so its answer must not come by another.
TEST_F(DirectChannelTest, AForwardedRequestKeepsOffTheDirectChannel) {
    auto forwarder = startService(L"A");
    const auto service = startService(L"B");
    const wstr throughForwarder = wstr::printf(L"[direct_channel_test\\1\\%u][]B", forwarder.pid());
    for (const char* when : {"before A has a direct channel to B", "once it has one"}) {
        const Answer answer = send(throughForwarder, L"Who");
        EXPECT_EQ(answer.result, respType::Ok) << when;
        EXPECT_FALSE(answer.bag.getBool(L"direct", true)) << when;
        EXPECT_EQ(forwarder.ask("B"), "direct");
    }
}

TEST_F(DirectChannelTest, TheLossOfThePeerOrOfTheNodeManagerEndsOpenRequests) {
    auto service = startService(L"Service");
    const auto other = startService(L"Other");
    const Pending toService{L"Service", L"Hang", {}, {.channel = channel.get()}};
    const Pending toOther{L"Other", L"Hang", {}, {.channel = channel.get()}};
    ASSERT_EQ(send(L"Service", L"Who").result, respType::Ok);
    ASSERT_EQ(send(L"Other", L"Who").result, respType::Ok);

    service.kill();
    EXPECT_EQ(toService.answer().result, respType::ShuttingDown);
    EXPECT_TRUE(eventually([&] { return send(L"Service", L"Who").result == respType::NoQueueHandler; }));
    EXPECT_FALSE(toOther.isAnswered());
    nodeManager.kill();
    EXPECT_EQ(toOther.answer().result, respType::ShuttingDown);
}

/// Every thread of a child stands still until resume().
class Suspended {
public:
    explicit Suspended(const ChildProcess& child) : process_{child.handle()} { EXPECT_EQ(call("NtSuspendProcess"), 0); }
    ~Suspended() { resume(); }
    Suspended(const Suspended&) = delete;
    Suspended& operator=(const Suspended&) = delete;

    void resume() {
        if (std::exchange(suspended_, false)) EXPECT_EQ(call("NtResumeProcess"), 0);
    }

private:
    LONG call(const char* name) const {
        return reinterpret_cast<LONG(WINAPI*)(HANDLE)>(standin::exportOf(L"ntdll.dll", name))(process_);
    }

    HANDLE process_;
    bool suspended_ = true;
};

/// The direct channel to `queue` has published a block that its reader has not taken.
bool blockWaitsFor(MessageChannel& channel, const wchar_t* queue) {
    auto* const direct = static_cast<SharedMemChannel*>(MessageHandler::GetDirectChannelForQueue(&channel, queue));
    const Ref<shareConnection> link = direct ? direct->sharedConnection() : nullptr;
    return link && link->peer().header().length != 0;
}

/// No keep-alive word comes to send what a channel holds.
struct WithoutKeepAlive {
    WithoutKeepAlive() { settings.set(L"Node Manager\\KeepAliveTimeoutSeconds", L"0"); }
    RegistryFixture settings;
};

class HeldBytesTest : WithoutKeepAlive, public DirectChannelTest {};

// Requests queued together for a direct channel share its blocks, and the last block waits for the last of them; a
// request behind them for another channel, whose reader keeps the run waiting, must not keep it.
TEST_F(HeldBytesTest, TheRunSendsWhatItHoldsForOneChannelBeforeItMovesToAnother) {
    ChildProcess services[] = {startService(L"A"), startService(L"B"), startService(L"C")};
    for (const wchar_t* queue : {L"A", L"B", L"C"}) ASSERT_TRUE(send(queue, L"Who").bag.getBool(L"direct", false));
    Suspended stillB{services[1]};
    Suspended stillC{services[2]};

    const Pending firstToC{L"C", L"Who", {}, {.channel = channel.get()}};
    ASSERT_TRUE(eventually([&] { return blockWaitsFor(*channel, L"C"); }));
    const Pending firstToB{L"B", L"Who", {}, {.channel = channel.get()}};
    ASSERT_TRUE(eventually([&] { return blockWaitsFor(*channel, L"B"); }));
    // The run waits for B's reader with the second request for B, while the two behind it are queued.
    const Pending secondToB{L"B", L"Who", {}, {.channel = channel.get()}};
    const Pending toA{L"A", L"Who", {}, {.channel = channel.get()}};
    const Pending secondToC{L"C", L"Who", {}, {.channel = channel.get()}};

    // The request for A has one behind it, and then the run waits for C's reader.
    stillB.resume();
    EXPECT_EQ(toA.answer().result, respType::Ok);
    EXPECT_EQ(secondToB.answer().result, respType::Ok);

    stillC.resume();
    for (const Pending* request : {&firstToC, &firstToB, &secondToC}) EXPECT_EQ(request->answer().result, respType::Ok);
}

TEST_F(DirectChannelTest, OnlyTheNodeManagerCanAskForASetUp) {
    const auto service = startService(L"Service");
    ASSERT_EQ(send(L"Service", L"Who").result, respType::Ok);
    const PropertyBag step = bagOf({{L"Initiate", L"true"}, {L"targetId", L"1"}, {L"targetPid", L"4"}});
    const wstr routed = wstr::printf(L"[direct_channel_test\\1\\%u]System", service.pid());
    MessageChannel* direct = MessageHandler::GetDirectChannelForQueue(channel.get(), L"Service");
    ASSERT_TRUE(direct);

    // An ordinary unknown operation for each of them: the node manager, a client through it, and a client directly.
    EXPECT_EQ(send(L"System", L"DirectSharedMemoryCreate", step).bag.getError(), 120u);
    EXPECT_EQ(send(routed, L"DirectSharedMemoryCreate", step).bag.getError(), 120u);
    EXPECT_EQ(ask(L"System", L"DirectSharedMemoryCreate", step, {.channel = direct}).bag.getError(), 120u);
}

struct WithoutOptimising {
    WithoutOptimising() { settings.set(L"Node Manager\\optimizeDoubleHops", L"false"); }
    RegistryFixture settings;
};

class DoubleHopTest : WithoutOptimising, public DirectChannelTest {};

TEST_F(DoubleHopTest, EveryRequestPassesTheNodeManager) {
    const auto service = startService(L"Service");
    const int64_t before = nodeManagerCount();
    for (int i = 0; i < 3; ++i) {
        const PropertyBag who = send(L"Service", L"Who").bag;
        EXPECT_FALSE(who.getBool(L"direct", true));
        EXPECT_EQ(who.getInt(L"pid", 0), static_cast<int>(GetCurrentProcessId()));
    }
    EXPECT_EQ(nodeManagerCount(), before + 4);
}

}  // namespace
}  // namespace CORE
