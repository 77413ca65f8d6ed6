// A post that arrives while its channel closes goes on without that channel, so that nothing is sent back over it.
// Whatever judges its sender still judges the peer, as it would on the open channel; a cancel that arrives then ends
// nothing.
#include "admin/trace_server.h"
#include "libs/common/scope_exit.h"
#include "messaging/routing/route_lookup.h"
#include "tests/messaging/channel/channel_fixture.h"
#include "tests/messaging/scripted_filter.h"
#include "tests/support/keeping_worker.h"
#include "workers/white_lists.h"
#include "workers/worker_registry.h"

namespace {

using namespace CORE;
using namespace support;

using ClosingChannelTest = ChannelTest;

/// Lets every peer use these operations of "System" until the returned owner goes.
auto openSystemToPeers(const corestrvec<wchar_t>& operations) {
    setOperationWhiteList(kSystemQueue, operations);
    return ScopeExit{[] { setOperationWhiteList(kSystemQueue, {}); }};
}

TEST_F(ClosingChannelTest, APeersPostIsRefusedWhereverItIsAddressedAsOnTheOpenChannel) {
    Inbox<std::wstring> sunk;
    addHintWorker(L"Sink", sunk);
    const auto unlist = openSystemToPeers({L"WaitForServerAndPostMsg"});

    struct Case {
        std::wstring queue;
        std::wstring hint;
        std::vector<wire::Item> items;
        std::wstring refusal;  ///< the warning that the refusal logs
    };
    const std::wstring here{OwnRouteName().view()};
    const std::wstring remote = L"Local routing on a remote channel";
    const std::wstring unauthorized = L"NONE channel authorize FAILED, queue=Sink";
    const Case cases[] = {
        {here + L"Sink", L"Routed", {}, remote},
        {here + here + L"Sink", L"Routed", {}, remote},
        {L"[local]Sink", L"Routed", {}, unauthorized},
        {L"[local][local]Sink", L"Routed", {}, unauthorized},
        {L"System", L"WaitForServerAndPostMsg", {{L"QueueName", L"Sink"}, {L"QueueHint", L"OnBehalf"}}, unauthorized},
    };

    ScriptedLink link;
    ASSERT_TRUE(link.accept());
    using Verdict = std::pair<bool, bool>;  ///< whether the post reached Sink, whether the refusal was logged
    const auto verdictOn = [&](const Case& post) {
        const LogCapture log;
        link.peer.send({.queue = post.queue, .hint = post.hint, .items = post.items});
        const auto refused = [&] { return log.has(post.refusal, kWarn); };
        EXPECT_TRUE(eventually([&] { return !sunk.empty() || refused(); }));
        const bool reached = !sunk.empty();
        if (reached) sunk.take();
        return Verdict{reached, refused()};
    };

    for (const Case& post : cases) EXPECT_EQ(verdictOn(post), Verdict(false, true)) << "open: " << post.queue;
    const std::jthread closer = startDrainingClose(link);
    ASSERT_TRUE(link.channel->IsClosing());
    for (const Case& post : cases) EXPECT_EQ(verdictOn(post), Verdict(false, true)) << "closing: " << post.queue;

    mesh().PostMsg(L"Sink", L"Own");
    EXPECT_EQ(sunk.take(), L"Own");
    EXPECT_TRUE(link.peer.waitForClose());
}

TEST_F(ClosingChannelTest, AFilterSeesAPeersPostAsComingFromAfarAsOnTheOpenChannel) {
    Inbox<std::wstring> sunk;
    addHintWorker(L"Sink", sunk, kWorkerSerial | kWorkerWhiteListed);
    using Shown = std::pair<MessageFilter::msgtype, MessageChannel*>;
    Inbox<Shown> shown;
    const auto remoteRefusal = addFilter({.queue = L"Sink", .onRequest = [&](ScriptedFilter::Request& request) {
                                              shown.put({request.direction, request.arrival});
                                              if (request.direction == MessageFilter::RemoteToLocal)
                                                  request.filter.dropRequest();
                                          }});
    ScriptedLink link;
    ASSERT_TRUE(link.accept());
    // The filter and then the worker see one message after another, so the worker would see the peer's post first.
    const auto expectRefused = [&](const char* stage) {
        link.peer.send({.queue = L"Sink", .hint = L"Remote"});
        EXPECT_EQ(shown.take(), Shown(MessageFilter::RemoteToLocal, link.channel.get())) << stage;
        mesh().PostMsg(L"Sink", L"Own");
        EXPECT_EQ(shown.take(), Shown(MessageFilter::LocalToLocal, nullptr)) << stage;
        EXPECT_EQ(sunk.take(), L"Own") << stage;
    };
    const std::jthread closer = expectOpenThenClosing(link, expectRefused);
    EXPECT_TRUE(link.peer.waitForClose());
}

TEST_F(ClosingChannelTest, APeersPostTakesNoDirectChannelThatOnlyThisProcesssOwnMayTake) {
    ScriptedLink nodeManager;
    nodeManager.channel->typeToUse = channelTypes::sharedMemory;
    ASSERT_TRUE(nodeManager.connect());
    ScriptedLink direct;
    ASSERT_TRUE(direct.connect());
    {
        const coresync lock{nodeManager.channel->stateLock};
        nodeManager.channel->direct.routes.insert_or_assign(L"Far", direct.channel);
    }
    addOpenWorker(L"Relay", [&](Call& call) {
        call.item.ForwardMessage(L"Far", nodeManager.channel.get());
        return true;
    });
    ScriptedLink link;
    ASSERT_TRUE(link.accept());

    const auto expectThroughTheNodeManager = [&](const char* stage) {
        link.peer.send({.queue = L"Relay", .hint = L"Peer"});
        const std::optional<wire::Message> passed = nodeManager.peer.receive();
        ASSERT_TRUE(passed) << stage;
        EXPECT_EQ(passed->hint, L"Peer") << stage;
        EXPECT_NE(passed->find(L"__RemoteInfo__#?$*"), nullptr) << stage;
    };
    const std::jthread closer = expectOpenThenClosing(link, expectThroughTheNodeManager);

    mesh().PostMsg(L"Far", L"Own", {}, nodeManager.channel.get());
    EXPECT_EQ(direct.peer.receive().value().hint, L"Own");
    EXPECT_TRUE(link.peer.waitForClose());
}

TEST_F(ClosingChannelTest, APeersTicketRequestIsLoggedAsThePeersAsOnTheOpenChannel) {
    const auto unlist = openSystemToPeers({L"GetAccessTicket"});
    ScriptedLink link;
    ASSERT_TRUE(link.accept());
    const auto expectThePeerNamed = [&](const char* stage) {
        const LogCapture log;
        constexpr std::wstring_view kLine = L"Creating new ticket credential for incoming connection.";
        link.peer.send({.queue = L"System", .hint = L"GetAccessTicket"});
        ASSERT_TRUE(log.waitFor(kLine, kInfo)) << stage;
        EXPECT_EQ(log.lines(kLine).front().text,
                  std::wstring{kLine} + L" Requested by 'EXAMPLE\\script' with auth type 'NONE'")
            << stage;
    };
    const std::jthread closer = expectOpenThenClosing(link, expectThePeerNamed);
    EXPECT_TRUE(link.peer.waitForClose());
}

TEST_F(ClosingChannelTest, AWorkerIsToldThePackageOfAPeersPostAndItsFactsAsOnTheOpenChannel) {
    Inbox<std::wstring> told;
    addOpenWorker(L"Who", tellingAuthInfo(told));
    const std::vector<std::wstring> toy = toyAuthInfo();

    ToyPackage::use({});
    ScriptedLink link;
    link.peer.package = ToyPackage::kName;
    ASSERT_TRUE(link.accept());
    const auto expectThePeersPackage = [&](const char* stage) {
        link.peer.send({.queue = L"Who", .hint = L"Package"});
        for (const std::wstring& expected : toy) EXPECT_EQ(told.take(), expected) << stage;
    };
    const std::jthread closer = expectOpenThenClosing(link, expectThePeersPackage);
    EXPECT_TRUE(link.peer.waitForClose());
}

TEST_F(ClosingChannelTest, APeersAnnouncementThatWouldReplaceAWorkerOfThisProcessLeavesItServing) {
    const auto unlist = openSystemToPeers({L"AddWorker"});
    addWorker(L"Own", echo);
    ScriptedLink link;
    ASSERT_TRUE(link.accept());
    const std::jthread closer = startDrainingClose(link);
    ASSERT_TRUE(link.channel->IsClosing());

    const LogCapture log;
    link.peer.send({.queue = L"System",
                    .hint = L"AddWorker",
                    .items = {{L"Name", L"Own"}, {L"Flags", std::to_wstring(kWorkerReplacesAnnounced)}}});
    EXPECT_TRUE(log.waitFor(L"Failed to add worker Own as the channel is closing.", kError));
    const Ref<Worker> own = FindWorker(L"Own");
    ASSERT_TRUE(own) << "the peer's announcement removed it";
    EXPECT_EQ(own->owningChannel(), nullptr);
    EXPECT_EQ(ask(L"Own").result, respType::Ok);
    EXPECT_TRUE(link.peer.waitForClose());
}

TEST_F(ClosingChannelTest, APeersCancelEndsNoRequestOfThisProcessAsOnTheOpenChannel) {
    addKeepingWorker(L"Keeper");
    const auto kept = [] { return ask(L"Keeper", L"Count").bag.getInt(L"kept", -1); };
    Inbox<std::wstring> sunk;
    addHintWorker(L"Sink", sunk, kWorkerSerial | kWorkerWhiteListed);
    ScriptedLink link;
    ASSERT_TRUE(link.accept());
    const auto expectOwnRequestKept = [&](const char* stage) {
        const Pending own{L"Keeper", L"Hang"};
        ASSERT_TRUE(eventually([&] { return kept() == 1; })) << stage;
        // The channel takes its peer's messages in their order, so the cancel has been taken when the post arrives.
        link.peer.send({.kind = wire::kCancel, .queue = L"Keeper", .id = std::wstring{own.id().view()}});
        link.peer.send({.queue = L"Sink", .hint = L"After"});
        EXPECT_EQ(sunk.take(), L"After") << stage;
        EXPECT_EQ(kept(), 1) << stage;
        EXPECT_FALSE(own.isAnswered()) << stage;

        own.cancel();
        EXPECT_EQ(own.answer().result, respType::Cancelled) << stage;
        EXPECT_TRUE(eventually([&] { return kept() == 0; })) << stage;
    };
    const std::jthread closer = expectOpenThenClosing(link, expectOwnRequestKept);
    EXPECT_TRUE(link.peer.waitForClose());
}

/// A node manager that is never made ready, so that it listens nowhere.
class ClosingChannelNodeTest : public ChannelTest {
protected:
    ClosingChannelNodeTest() : ChannelTest{{.flags = kStartNodeManager, .ready = false}} {}
};

TEST_F(ClosingChannelNodeTest, WhatThisProcessPassesOnForAPeersPostNamesThePeerAsOnTheOpenChannel) {
    ScriptedLink owner;
    ASSERT_TRUE(owner.accept(9, false, {{L"exe", L"app"}}));
    WorkerSpec placeholder;
    placeholder.name = placeholder.ownerName = L"Far";
    placeholder.flags = kWorkerWhiteListed;
    placeholder.owningChannel = owner.channel;
    ASSERT_TRUE(InstallWorker(makeRef<Worker>(std::move(placeholder))));
    const auto recordedUser = [&] {
        const wire::Message passed = owner.peer.receive().value();
        const wire::Item* record = passed.find(L"__RemoteInfo__#?$*");
        return record && record->bytes.find(wire::utf16(L"EXAMPLE\\script")) != std::string::npos ? L"EXAMPLE\\script"
                                                                                                  : L"";
    };

    Inbox<std::wstring> probed;
    addWorker(L"Probe", [&](Call& call) {
        probed.put(call.item.msgIsLocal() ? L"" : call.item.msgUserDomainName().c_str());
        return true;
    });
    addOpenWorker(L"Relay", [](Call& call) {
        call.item.PostMsg(L"Probe", L"Relayed");
        return true;
    });
    const auto probedUser = [&] { return probed.take(); };

    const std::pair<const wchar_t*, std::function<std::wstring()>> cases[] = {{L"Far", recordedUser},
                                                                              {L"Relay", probedUser}};
    ScriptedLink link;
    ASSERT_TRUE(link.accept());
    const auto expectThePeer = [&](const char* stage) {
        for (const auto& [queue, senderSeen] : cases) {
            link.peer.send({.queue = queue, .hint = L"H"});
            EXPECT_EQ(senderSeen(), L"EXAMPLE\\script") << stage << ": " << queue;
        }
    };
    const std::jthread closer = expectOpenThenClosing(link, expectThePeer);
    EXPECT_TRUE(link.peer.waitForClose());
}

/// A node manager that stands for its machine, where "System" checks who changes a worker.
class ClosingChannelMachineTest : public ChannelTest {
protected:
    ClosingChannelMachineTest() : ChannelTest{{.flags = kStartNodeManager | kStartSocketListener, .ready = false}} {}
};

TEST_F(ClosingChannelMachineTest, SystemJudgesAPeersPostAsThePeersAsOnTheOpenChannel) {
    static Inbox<MessageChannel*> shutdownAsked;
    Relaymesh::SetShutdownCallback([](MessageChannel* channel) {
        shutdownAsked.put(channel);
        return false;
    });
    const ScopeExit noCallback{[] { Relaymesh::SetShutdownCallback(nullptr); }};
    addWorker(L"Sink", echo);
    ScriptedLink link;
    ASSERT_TRUE(acceptAdministrator(link));
    link.peer.send({.queue = L"System", .hint = L"AddWorker", .items = {{L"Name", L"Own"}}});
    ASSERT_TRUE(eventually([] { return FindWorker(L"Own") != nullptr; }));
    ASSERT_EQ(FindWorker(L"Own")->owningChannel(), link.channel.get());

    const auto expectThePeerJudged = [&](const char* stage) {
        const LogCapture log;
        link.peer.send({.queue = L"System", .hint = L"Shutdown"});
        EXPECT_EQ(shutdownAsked.take(), link.channel.get()) << stage;

        for (const wchar_t* name : {L"System", L"Sink"}) {
            link.peer.send({.queue = L"System", .hint = L"RemoveWorker", .items = {{L"Name", name}}});
        }
        EXPECT_TRUE(log.waitFor(L"The System queue cannot be removed", kWarn)) << stage;
        EXPECT_TRUE(log.waitFor(L"Change worker 'Sink' from", kWarn)) << stage;
        EXPECT_TRUE(FindWorker(L"System") && FindWorker(L"Sink")) << stage;

        setOperationWhiteList(L"Own", {L"Op"});
        link.peer.send({.queue = L"System", .hint = L"WorkerOperationWhiteList", .items = {{L"WorkerName", L"Own"}}});
        EXPECT_TRUE(eventually([] { return !isOperationWhiteListed(L"Own", L"Op"); })) << stage;
        EXPECT_NE(FindWorker(L"Own"), nullptr) << stage << ": the list of its own worker was changed before it went";
    };
    const std::jthread closer = expectOpenThenClosing(link, expectThePeerJudged);

    const LogCapture log;
    link.peer.send({.queue = L"System", .hint = L"AddWorker", .items = {{L"Name", L"Squat"}}});
    EXPECT_TRUE(log.waitFor(L"Failed to add worker Squat as the channel is closing.", kError));
    EXPECT_EQ(FindWorker(L"Squat"), nullptr);
    EXPECT_TRUE(link.peer.waitForClose());
}

TEST_F(ClosingChannelTest, APeersStopListenEndsThePeersListenerNotThisProcesssAsOnTheOpenChannel) {
    setQueueWhiteListed(L"TraceServer", true);
    const ScopeExit unlist{[] { setQueueWhiteListed(L"TraceServer", false); }};
    // The lines that this process's own listener is sent, and then "ended".
    Inbox<std::wstring> heard;
    const auto onEnd = [](void* inbox, wstr&, respType, PropertyBag&, MsgBinary*) {
        static_cast<Inbox<std::wstring>*>(inbox)->put(L"ended");
    };
    const auto onLine = [](void* inbox, wstr&, PropertyBag& fragment, MsgBinary*) {
        static_cast<Inbox<std::wstring>*>(inbox)->put(fragment.get(L"Text").c_str());
    };
    PropertyBag onlyFatal;
    onlyFatal.addInt(L"MessageType", kFatal);
    const wstr id = MessageHandler::GenerateId();
    mesh().SendAsyncMsg(L"TraceServer", L"Listen", onlyFatal, onEnd, onLine, &heard, nullptr, nullptr, true, &id);
    // The queue is serial, so it keeps the "Listen" before it answers.
    ASSERT_EQ(mesh().SendMsg(L"TraceServer", L"Version", {}), respType::Ok);

    const auto listeners = [] { return g_traceListeners->listeners.size(); };
    ScriptedLink link;
    ASSERT_TRUE(link.accept());
    const auto peerListens = [&](const wchar_t* stage) {
        link.peer.send({.kind = wire::kRequest,
                        .queue = L"TraceServer,Script",
                        .hint = L"Listen",
                        .id = std::wstring{L"listen-"} + stage,
                        .items = {{L"MessageType", std::to_wstring(kFatal)}}});
        EXPECT_TRUE(eventually([&] { return listeners() == 2; })) << stage;
    };
    // The queue takes one channel's posts in their order, so the line comes after the "StopListen".
    const auto expectOnlyThePeersListenerEnded = [&](const wchar_t* stage) {
        link.peer.send({.queue = L"TraceServer", .hint = L"StopListen"});
        link.peer.send({.queue = L"TraceServer",
                        .hint = L"Trace",
                        .items = {{L"Level", std::to_wstring(kFatal)}, {L"Text", stage}}});
        EXPECT_EQ(heard.take(), stage);
        EXPECT_EQ(listeners(), 1u) << stage;
    };
    peerListens(L"open");
    expectOnlyThePeersListenerEnded(L"open");
    peerListens(L"closing");
    const std::jthread closer = startDrainingClose(link);
    ASSERT_TRUE(link.channel->IsClosing());
    expectOnlyThePeersListenerEnded(L"closing");

    mesh().CancelMsg(id.c_str());
    EXPECT_EQ(heard.take(), L"ended");
    EXPECT_TRUE(link.peer.waitForClose());
}

}  // namespace
