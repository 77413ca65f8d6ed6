// Workers and other processes: whom they admit, what they know of a sender, placeholders and announcements.
#include <relaymesh/coreportable.h>

#include "libs/common/scope_exit.h"
#include "messaging/hooks.h"
#include "tests/support/pair_channel.h"
#include "tests/support/registry_fixture.h"
#include "tests/workers/scripts.h"
#include "workers/announcements.h"
#include "workers/framework.h"
#include "workers/hooks.h"
#include "workers/worker_registry.h"

namespace {

using namespace CORE;
using namespace support;
using testing::ElementsAre;

/// The channel is one that this process opened, so nothing that arrives by it is held up by the authorisation.
struct Link : ScriptedLink {
    Link() { EXPECT_TRUE(connect()); }

    // Returns -1 if no response came, so that a missing answer fails the comparison with any
    // expected result.
    int resultOf(const std::wstring& target) {
        const std::optional<wire::Message> response = peer.ask(target, L"Test");
        return response ? response->result() : -1;
    }

    // If nothing arrives, the result is a message with a telling hint. The comparison in the test
    // then fails with that text instead of reading an empty optional.
    wire::Message next() { return peer.receive().value_or(wire::Message{.hint = L"<nothing>"}); }
};

// Starts the framework in the base class, so the setting for outgoing authentication is written
// while the framework already exists.
class Peers : public FrameworkTest {
protected:
    // The flag makes this a process that routes for others; not being ready, it does not listen.
    Peers() : FrameworkTest{{.flags = kStartNodeManager | kStartSocketListener, .ready = false}} {
        settings_.set(L"Authenticate\\AuthPackagesOutgoing", L"NONE");
    }

    // Installs a worker without a handler of its own. It is known here as name, while messages for
    // it go over the owner's channel to the queue ownerName.
    static void addPlaceholder(const wchar_t* name, const wchar_t* ownerName, const Link& owner) {
        EXPECT_TRUE(InstallWorker(
            makeRef<Worker>(WorkerSpec{.name = name, .owningChannel = owner.channel, .ownerName = ownerName})));
    }

private:
    RegistryFixture settings_;
};

TEST_F(Peers, VisibilityHidesAWorkerFromThoseTooFarAway) {
    addWorker(L"Shy", echo);
    Link nearby;
    Link distant;
    nearby.channel->setLocalPeer(true);
    distant.channel->setLocalPeer(false);

    constexpr int kSeen = respType::Ok;
    constexpr int kUnseen = respType::NoQueueHandler;
    // The three results belong to a sender in this process, a peer on this machine and a peer on
    // another one. The value 4 has no name in this table's enumeration and must hide the worker
    // from everyone, not show it.
    const std::pair<int, std::array<int, 3>> kCases[] = {
        {WorkItem::Everyone, {kSeen, kSeen, kSeen}},
        {WorkItem::ThisMachine, {kSeen, kSeen, kUnseen}},
        {WorkItem::ThisProcess, {kSeen, kUnseen, kUnseen}},
        {WorkItem::Hidden, {kUnseen, kUnseen, kUnseen}},
        {4, {kUnseen, kUnseen, kUnseen}},
    };
    for (const auto& [visibility, results] : kCases) {
        // Changes the installed worker directly, so the same worker and the same links serve all
        // cases.
        FindWorker(L"Shy")->visibility = static_cast<WorkItem::Visibility>(visibility);
        EXPECT_THAT(results, ElementsAre(ask(L"Shy").result, nearby.resultOf(L"Shy"), distant.resultOf(L"Shy")))
            << "visibility " << visibility;
    }
}

// The handler agrees to everything, so a refusal can only come from the check in front of it.
// "Strict" and "Lenient" differ only in the last argument.
TEST_F(Peers, ACertificateWorkerRefusesOtherLoginsUnlessItAllowsThem) {
    struct Agreeing final : WorkItem {
        bool MessageHandler(wstr&, PropertyBag&, PropertyBag&) override { return true; }
    };
    const auto factory = [](void*) -> WorkItem* { return new Agreeing; };
    mesh().AddWorkerCertSsl(factory, nullptr, L"Strict", L"", {}, false);
    mesh().AddWorkerCertSsl(factory, nullptr, L"Lenient", L"", {}, true);
    Link plain;
    Link bound;
    // Gives the channel the worker's own settings, as if it had been opened with that worker's
    // login.
    bound.channel->authSetup = FindWorker(L"Strict")->authSettings();

    EXPECT_EQ(plain.resultOf(L"Strict"), respType::NotAuthorized);
    EXPECT_EQ(plain.resultOf(L"Lenient"), respType::Ok);
    EXPECT_EQ(bound.resultOf(L"Strict"), respType::Ok);
    // A sender in this process comes by no channel and is not held to the login.
    EXPECT_EQ(ask(L"Strict").result, respType::Ok);
    EXPECT_EQ(text(bound.channel->authSetup, L"workerName"), L"Strict");
}

TEST_F(Peers, WhatRemainsOfAPeersRouteIsAuthorisedButNotWhatTheHostForwards) {
    // The hook is a global, so the real one is put back even if the test ends early.
    const ScopeExit restore{[real = AuthorizeMessageHook] { AuthorizeMessageHook = real; }};
    AuthorizeMessageHook = [](const Message& message) { return message.GetTargetQueue() != L"Secret"; };
    addWorker(L"Secret", echo);
    // The host's own forwarding to "Secret" must pass, although the hook would refuse the same
    // target to a peer.
    addWorker(L"Front", [](Call& call) {
        call.item.ForwardMessage(L"[local]Secret");
        return true;
    });
    Link link;
    // Whatever prefixes a peer puts in front, they must be removed before the hook sees the name.
    // If the hook were given "[local]Secret", it would not match "Secret" and would let the
    // message through.
    for (const wchar_t* target : {L"Secret", L"[local]Secret", L"[LOCAL][local]Secret", L"[][local]Secret"})
        EXPECT_EQ(link.resultOf(target), respType::NotAuthorized) << target;
    EXPECT_EQ(link.resultOf(L"[local]Front"), respType::Ok);

    // Builds 6000 prefixes in 27,000 characters. The message must be answered with RoutingFailed,
    // not followed prefix by prefix to "Front", which is open to this peer.
    std::wstring deep;
    for (int prefixes = 0; prefixes < 3000; ++prefixes) deep += L"[][local]";
    EXPECT_EQ(link.resultOf(deep + L"Front"), respType::RoutingFailed);
}

// Sends one message directly and one with a record of its first sender, both over the same
// channel. The channel's peer is reported for the first and the record for the second.
TEST_F(Peers, TheSenderIsTheChannelsPeerUnlessARelayNamesTheFirstOne) {
    Keeper keeper;
    addWorker(L"Curious", keeper.handler());
    Link link;
    link.channel->setLocalPeer(false);
    link.channel->security().peer = {.protocolMinor = 9,
                                     .exe = L"relay",
                                     .exePath = L"C:\\relay.exe",
                                     .session = 5,
                                     .pid = 77,
                                     .user = L"NT\\relay",
                                     .machine = L"HUB"};
    // Puts all facts about the sender into one line. The text is complete before the item is let
    // go, because the item may not outlive that call.
    const auto describe = [](WorkItem& item) {
        EXPECT_FALSE(item.msgIsLocal() || item.msgIsSameMachine());
        const wstr facts =
            wstr::printf(L"%s %s %lu %lu %s %s %d", item.msgExecutableName().c_str(), item.msgExecutablePath().c_str(),
                         item.msgSessionId(), item.msgPid(), item.msgUserDomainName().c_str(),
                         item.msgMachineName().c_str(), item.msgSecureParams());
        item.StopKeepWorkItem(true);
        return std::wstring{facts.c_str()};
    };

    link.peer.send({.queue = L"Curious", .hint = L"Direct"});
    EXPECT_EQ(keeper.item(0).GetChannel(), link.channel.get());
    EXPECT_EQ(describe(keeper.item(0)), L"relay C:\\relay.exe 5 77 NT\\relay HUB 0");

    // Built by hand and routed directly, because the record of the first sender has to be attached
    // to it.
    auto relayed = std::make_unique<Message>(MessageKind::Post);
    relayed->queue = L"Curious";
    relayed->SetChannel(link.channel.get());
    // The folder "a.b" contains a dot, so the program's name must be taken from the last part of
    // the path: "first". The final true appears as the 1 at the end of the line, where the direct
    // message had 0.
    relayed->remoteInfo =
        std::make_unique<RemoteInfoRecord>(RemoteInfoRecord{L"D:\\a.b\\first.exe", L"DESK", L"NT\\ann", 2, 99, true});
    RouteMessage(std::move(relayed));
    EXPECT_EQ(describe(keeper.item(1)), L"first D:\\a.b\\first.exe 2 99 NT\\ann DESK 1");
}

// The direct channel belongs to a peer on this machine and the regular one to a distant peer. The
// sender must be judged by the regular one, so the item is not from the same machine although it
// came by a local channel.
TEST_F(Peers, ADirectChannelIsReportedAsTheOneThatItStandsFor) {
    Keeper keeper;
    addWorker(L"Curious", keeper.handler());
    Link direct;
    Link regular;
    direct.channel->setLocalPeer(true);
    regular.channel->setLocalPeer(false);
    auto post = std::make_unique<Message>(MessageKind::Post);
    post->queue = L"Curious";
    post->SetChannel(direct.channel.get());
    post->SetOriginChannel(regular.channel.get());
    RouteMessage(std::move(post));

    WorkItem& item = keeper.item();
    EXPECT_EQ(item.GetChannel(), regular.channel.get());
    EXPECT_EQ(item.GetDirectChannelForWorkItem(), direct.channel.get());
    EXPECT_FALSE(item.msgIsSameMachine());
    item.StopKeepWorkItem(true);
}

TEST_F(Peers, BytesOfTheReceivedPacketAreAnsweredWithoutACopyAndOutliveTheRequest) {
    // Hands the borrowed bytes back as the response and only then writes a 'B' into the packet.
    // The peer reads "Bytes" if the response still points into the packet; a copy would have kept
    // "bytes".
    addWorker(L"Mirror", [](Call& call) {
        MsgBinary lent;
        call.item.GetBinaryRequestData(lent, false);
        uint8_t* const inPacket = lent.data;
        call.item.SetBinaryResponseData(lent, true);
        *inPacket = 'B';
        return true;
    });
    Link link;
    auto request = std::make_unique<Message>(MessageKind::Request);
    request->queue = L"Mirror,Reply_1";
    request->SetChannel(link.channel.get());
    request->packetBuffer = std::make_unique<MsgBinary>("head bytes", 10, true);
    // Points 5 bytes into "head bytes" and does not own them, so the packet buffer has to live
    // until the response has been sent.
    request->attachment = std::make_unique<MsgBinary>(request->packetBuffer->data + 5, 5, false);
    RouteMessage(std::move(request));
    EXPECT_EQ(link.next().attachment, "Bytes");
}

// The handler is blocked in the gate until the abort opens it, and then returns false. Because it
// declared that it accepts a cancel, the sender is told Cancelled and not Error.
TEST_F(Peers, ARunningHandlerThatGivesUpWhenAbortedAnswersCancelled) {
    Gate gate;
    const auto onMessage = [&gate](Call& call) {
        call.item.AcceptingCancel(true);
        return !gate.handler()(call);
    };
    addScriptedWorker(L"Busy", {.onMessage = onMessage, .onAbort = [&gate](WorkItem&) { gate.open.set(); }});
    Link link;
    link.peer.send({.kind = wire::kRequest, .queue = L"Busy,Reply_1", .hint = L"Work", .id = L"job"});
    // Without this wait the request might be aborted before its handler runs, which is a different
    // case.
    ASSERT_TRUE(gate.entered.wait());
    // The ID is right, but the call comes from this process and not over the link, so the request
    // must go on. The removal of the worker is what finally aborts it.
    mesh().CancelMsg(L"job");
    EXPECT_FALSE(gate.open.isSet()) << "only the request's own sender can cancel it";

    mesh().RemoveWorker(L"Busy");
    EXPECT_EQ(link.next().result(), respType::Cancelled);
}

TEST_F(Peers, ALostChannelAbortsTheRequestsOfThisMachineThatCameByIt) {
    Keeper keeper;
    addWorker(L"Keeper", keeper.handler(), kWorkerSerial);
    Link lost;
    Link other;
    struct Case {
        Link& link;
        int kind;
        const wchar_t* queue;
        bool aborted;
    };
    // Only requests whose reply goes back to this machine by the lost channel are aborted. A reply
    // to "elsewhere" belongs to a sender further away, and a post has no reply at all. All share
    // the ID "same", so the last case shows that the channel decides and not the ID.
    const Case kCases[] = {
        {lost, wire::kRequest, L"Keeper,Reply_1", true},
        {lost, wire::kAsyncRequest, L"Keeper,[app\\1]Reply_1", true},
        {lost, wire::kRequest, L"Keeper,[localhost]Reply_1", true},
        {lost, wire::kRequest, L"Keeper,[elsewhere]Reply_1", false},
        {lost, wire::kPost, L"Keeper", false},
        {other, wire::kRequest, L"Keeper,Reply_1", false},
    };
    // Waits for each item before sending the next, so the position in the keeper matches the
    // position in the table.
    for (size_t index = 0; const Case& test : kCases) {
        test.link.peer.send({.kind = test.kind, .queue = test.queue, .hint = L"Keep", .id = L"same"});
        keeper.item(index++);
    }

    lost.channel->Abort();
    for (size_t index = 0; const Case& test : kCases) {
        WorkItem& item = keeper.item(index++);
        EXPECT_EQ(item.isAborted(), test.aborted) << test.queue;
        // Every item is let go, aborted or not, as otherwise it would stay open.
        item.StopKeepWorkItem(true);
    }
}

// A serial worker is held up by "Block" while a post and a request from the peer queue behind it.
// Then the channel goes: the request is dropped, as nobody can receive its answer, but the post is
// still handled.
TEST_F(Peers, APostThatOutlivesItsChannelLosesItButStaysThatPeers) {
    Gate gate;
    Journal<bool> sameMachine;
    Journal<bool> hasChannel;
    const auto handler = [&](Call& call) {
        if (call.hint == L"Block") return gate.handler()(call);
        sameMachine.add(call.item.msgIsSameMachine());
        hasChannel.add(call.item.GetChannel() != nullptr);
        return true;
    };
    addWorker(L"Slow", handler, kWorkerSerial);
    addWorker(L"Echo", echo);
    mesh().PostMsg(L"Slow", L"Block");
    Link link;
    link.channel->setLocalPeer(false);
    link.peer.send({.queue = L"Slow", .hint = L"Post"});
    link.peer.send({.kind = wire::kRequest, .queue = L"Slow,Reply_1", .hint = L"Request", .id = L"1"});
    // This answer comes over the same link after the two messages were sent, so both have arrived
    // before the channel is aborted.
    ASSERT_EQ(link.resultOf(L"Echo"), respType::Ok);

    link.channel->Abort();
    gate.open.set();
    // The gate stays open, so this second "Block" passes at once. It is queued last, and its
    // answer means that everything before it is done.
    EXPECT_EQ(ask(L"Slow", L"Block").result, respType::Ok);
    EXPECT_THAT(sameMachine.entries(), ElementsAre(false)) << "the post alone is handled";
    EXPECT_THAT(hasChannel.entries(), ElementsAre(false)) << "nothing goes back over a channel that is closing";
}

// Follows a placeholder from its first message to the loss of its owner. The owner gets messages
// under its own name "Chat", but is told of a pause under the announced name "Chat3".
TEST_F(Peers, APlaceholderPassesMessagesAndPausesOnAndGoesWithItsChannel) {
    Link owner;
    owner.channel->security().peer.exe = L"";
    addPlaceholder(L"Chat3", L"Chat", owner);

    // Written in lower case on purpose, since queue names are found regardless of case.
    mesh().PostMsg(L"chat3", L"Hello");
    const wire::Message post = owner.next();
    EXPECT_EQ(post.queue, L"Chat");
    EXPECT_EQ(post.hint, L"Hello");

    Relaymesh::Pause();
    Relaymesh::Continue();
    for (const wchar_t* operation : {L"PauseWorker", L"ResumeWorker"}) {
        const wire::Message told = owner.next();
        EXPECT_EQ(told.queue + L" " + told.hint + L" " + told.get(L"QueueName"),
                  L"System " + std::wstring{operation} + L" Chat3");
    }

    const Pending open{L"Chat3"};
    // Takes the request off the link, so it has reached the owner and is open when the channel
    // ends.
    owner.next();
    owner.channel->Abort();
    EXPECT_EQ(open.answer().result, respType::ShuttingDown);
    EXPECT_EQ(ask(L"Chat3").result, respType::NoQueueHandler);
    // A placeholder for a channel that has already ended could never be removed by its loss, so
    // the installation must fail.
    EXPECT_FALSE(InstallWorker(makeRef<Worker>(WorkerSpec{.name = L"Late", .owningChannel = owner.channel})));
}

// A route is a text in which "]" and "," have a meaning. The peer's program name, put between
// brackets as it is, would give "[local]Secret,", and the message would end in the local "Secret"
// instead of going to the peer.
TEST_F(Peers, APeersNamesCannotTurnTheRouteToItsPlaceholderTowardsAnotherQueue) {
    // Fails the test if it is ever reached; the comma lets the handler still return a value.
    addWorker(L"Secret", [](Call&) { return ADD_FAILURE() << "reached", true; }, kWorkerSerial);
    Link owner;
    owner.channel->security().peer.exe = L"local]Secret,";
    addPlaceholder(L"Bait", L"Bait", owner);
    addPlaceholder(L"Bait]Secret", L"Bait", owner);

    mesh().PostMsg(L"Bait", L"Hello");
    EXPECT_EQ(owner.next().queue, L"Bait");
    // Here the placeholder's own name contains the bracket, so a request for it is refused instead
    // of being split at that point.
    EXPECT_EQ(ask(L"Bait]Secret").result, respType::RoutingFailed);
}

TEST_F(Peers, APeerThatPosesAsAnotherProcessStillGetsTheMessagesOfItsPlaceholderItself) {
    Link victim;
    Link impostor;
    // Both peers report the same program and process ID, so a route made from these facts fits
    // either of them. Only the channel of the placeholder tells them apart.
    victim.channel->security().peer = impostor.channel->security().peer = {.protocolMinor = 9, .exe = L"app", .pid = 7};
    addPlaceholder(L"Guarded", L"Guarded", victim);
    addPlaceholder(L"Bait", L"Guarded", impostor);
    mesh().PostMsg(L"Bait", L"Smuggled");
    mesh().PostMsg(L"Guarded", L"Honest");
    // "Smuggled" was posted first. If it had gone to the victim, it would be read here before
    // "Honest".
    ASSERT_EQ(victim.next().hint, L"Honest");
    EXPECT_EQ(impostor.next().hint, L"Smuggled");

    // A server that does not stand for its machine can itself be named by a route.
    g_messaging->startFlags = kStartClientServer;
    // Now the peer reports the identity of this very process. A route that names it would lead
    // back here and into the local "Secret", so the message has to go over the placeholder's
    // channel instead.
    impostor.channel->security().peer = {.protocolMinor = 9,
                                         .exe = GetExeBaseName(),
                                         .session = coreportable::getSessionId(),
                                         .pid = GetCurrentProcessId()};
    addWorker(L"Secret", [](Call&) { return ADD_FAILURE() << "reached", true; });
    addPlaceholder(L"Lure", L"Secret", impostor);
    // The peer sends to its own placeholder, so the message must come back to it with the owner's
    // queue name.
    impostor.peer.send({.queue = L"Lure", .hint = L"Smuggled"});
    EXPECT_EQ(impostor.next().queue, L"Secret");
}

TEST_F(Peers, OnlyAPeersMessageIsOfferedForADirectChannel) {
    const ScopeExit restore{[real = g_workerHooks.holdForDirectChannel] { g_workerHooks.holdForDirectChannel = real; }};
    // Takes the message out of the caller's pointer, answers it and returns true to say that it
    // was dealt with. SystemBusy therefore marks each message that was offered to the hook.
    g_workerHooks.holdForDirectChannel = [](MessagePtr& message, Worker&) {
        std::exchange(message, nullptr)->AnswerWith(respType::SystemBusy);
        return true;
    };
    framework().optimizeDoubleHops = true;
    Link owner;
    Link sender;
    owner.channel->security().peer.exe = L"";
    addPlaceholder(L"Far", L"Far", owner);

    EXPECT_EQ(sender.resultOf(L"Far"), respType::SystemBusy);
    // Sent by this process to the same placeholder, it reaches the owner, which shows that the
    // hook was not asked.
    mesh().PostMsg(L"Far", L"Local");
    EXPECT_EQ(owner.next().hint, L"Local");
}

class Announcements : public Peers {
protected:
    /// The next post to the node manager's "System" queue, as one line.
    static std::wstring heardBy(Link& nodeManager) {
        // The items are joined in the order in which they arrived, so the expected texts depend on
        // that order as well.
        const wire::Message post = nodeManager.next();
        EXPECT_EQ(post.queue, L"System");
        std::wstring line = post.hint;
        for (const wire::Item& item : post.items) line += L" " + item.name + L"=" + item.text;
        return line;
    }

    // The number that is appended to the names of workers announced for each session.
    const std::wstring session = std::to_wstring(coreportable::getSessionId());
};

// Announces the same workers to two channels. The local one hears of "Chat" under this process's
// session, the remote one of "Usb" under session 12, and neither hears of "Private". Later changes
// and the removal must use the names that were announced.
TEST_F(Announcements, ARegistrationCarriesTheWhiteListAndIsFollowedUpUnderTheSameName) {
    mesh().AddWorker(nullptr, L"Chat", L"Talks", kWorkerPerSession | kWorkerSerial | kWorkerReplacesAnnounced);
    mesh().AddWorker(nullptr, L"Private", L"");
    mesh().AddWorker(nullptr, L"Usb", L"Plugs", kWorkerPerRemoteSession);
    corestrvec<wchar_t> operations{L"Say"};
    mesh().WorkerOperationWhiteList(L"Chat", operations);
    Link local;
    Link remote;
    remote.channel->sessionId = 12;

    ReRegisterWorkers(*local.channel, false);
    ReRegisterWorkers(*remote.channel, true);
    EXPECT_EQ(heardBy(local), L"AddWorker Name=Chat" + session +
                                  L" Description=Talks Flags=1024 OriginalName=Chat WhiteList/Say="
                                  L" RemoveExistingWorker=true");
    EXPECT_EQ(heardBy(remote),
              L"AddWorker Name=Usb12 Description=Plugs Flags=0 OriginalName=Usb RemoveExistingWorker=true");

    // "Chat" comes last, so a post about "Private" or "Usb" sent to the local channel by mistake
    // would be read first and fail the comparison.
    for (const wchar_t* name : {L"Private", L"Usb", L"Chat"}) {
        mesh().WorkerOperationWhiteList(name, operations);
        mesh().RemoveWorker(name);
    }
    EXPECT_EQ(heardBy(local), L"WorkerOperationWhiteList WorkerName=Chat" + session + L" OperationList/Say=");
    EXPECT_EQ(heardBy(local), L"RemoveWorker Name=Chat" + session);
    EXPECT_EQ(heardBy(remote), L"WorkerOperationWhiteList WorkerName=Usb12 OperationList/Say=");
    EXPECT_EQ(heardBy(remote), L"RemoveWorker Name=Usb12");
}

TEST_F(Announcements, ANewWorkerIsAnnouncedOnlyOnceItIsInstalledAndRoutedQueuesAreAskedAbout) {
    Link nodeManager;
    // The session channel is shared with the framework's threads and may be replaced only under
    // this lock.
    const auto setSessionChannel = [](Ref<MessageChannel> channel) {
        const coresync lock{g_messaging->channelListLock};
        g_messaging->sessionChannel = std::move(channel);
    };
    setSessionChannel(nodeManager.channel);
    // Takes the link out again before it is destroyed, as it was declared earlier.
    const ScopeExit disconnect{[&] { setSessionChannel(nullptr); }};

    mesh().AddWorker(nullptr, L"Private", L"");
    // The name is taken, so the installation is refused. Had it been announced all the same, that
    // post would be the first one heard below, ahead of the one for "Chat".
    EXPECT_NE(refusalOf([] { mesh().AddWorker(nullptr, L"Private", L"", kWorkerAnnounced); }), L"");
    mesh().AddWorker(nullptr, L"Chat", L"Talks", kWorkerPerSession | kWorkerWhiteListed);
    EXPECT_EQ(heardBy(nodeManager), L"AddWorker Name=Chat" + session + L" Description=Talks Flags=512");

    MessageHandler::AddLocalAutoQueueRouting(L"Far", true);
    // The peer's answer decides the result: Ok makes IsWorkerInstalled return true, Error false.
    for (const respType answer : {respType::Ok, respType::Error}) {
        // The question blocks until it is answered, so it needs a thread of its own while this one
        // plays the node manager. The thread is joined at the end of each round, after the
        // response. INFINITE travels as the text "-1".
        const std::jthread asker{
            [answer] { EXPECT_EQ(mesh().IsWorkerInstalled(L"Far", INFINITE), answer == respType::Ok); }};
        const wire::Message query = nodeManager.next();
        EXPECT_EQ(query.hint + L" " + query.get(L"QueueName") + L" " + query.get(L"Timeout"),
                  L"IsWorkerInstalled Far -1");
        nodeManager.peer.respond(query, answer);
    }
    MessageHandler::AddLocalAutoQueueRouting(L"Far", false);
}

}  // namespace
