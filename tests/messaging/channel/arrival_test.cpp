// What a channel makes of a message before any worker sees it.
#include "messaging/hooks.h"
#include "tests/messaging/channel/channel_fixture.h"
#include "workers/worker_registry.h"

namespace {

using namespace CORE;
using namespace support;
using ArrivalTest = ChannelTest;

/// The record of a first sender, in the long form.
wire::Item remoteInfo(uint32_t pid) {
    const std::string strings = wire::utf16({L"C:\\first.exe\0box\0DOM\\first", 27});
    const uint32_t header[12] = {static_cast<uint32_t>(48 + strings.size()), 5, 0, 0, 0, 0, 0, 0, 48, 2, pid, 1};
    return {L"__RemoteInfo__#?$*", L"", std::string{reinterpret_cast<const char*>(header), sizeof header} + strings};
}

TEST_F(ArrivalTest, OnlyATrustedPeerCanSpeakForAnotherSender) {
    addOpenWorker(L"Who", [](Call& call) {
        call.response.add(L"user", call.item.msgUserDomainName());
        call.response.addInt(L"items", static_cast<int>(call.request.size()));
        return true;
    });
    ScriptedLink anonymous;
    ASSERT_TRUE(anonymous.accept());
    ScriptedLink administrator;
    ASSERT_TRUE(acceptAdministrator(administrator));
    ScriptedLink server;
    ASSERT_TRUE(server.connect());
    ScriptedLink direct;
    direct.channel->security().direct = true;
    ASSERT_TRUE(direct.connect());

    const std::pair<ScriptedLink*, const wchar_t*> cases[] = {{&anonymous, L"EXAMPLE\\script"},
                                                              {&administrator, L"DOM\\first"},
                                                              {&server, L"DOM\\first"},
                                                              {&direct, L"EXAMPLE\\script"}};
    for (const auto& [link, user] : cases) {
        const wire::Message answer = link->peer.ask(L"Who", L"H", {remoteInfo(4)}).value();
        EXPECT_EQ(answer.get(L"user"), user);
        EXPECT_EQ(answer.get(L"items"), L"0");
    }

    ChannelPair user;
    ASSERT_TRUE(connectWithSspi(user));
    const wire::Item record = remoteInfo(4);
    PropertyBag request;
    request.addBinary(record.name.c_str(), record.bytes.data(), record.bytes.size());
    EXPECT_STREQ(ask(L"Who", L"H", request, {user.client.get()}).bag.get(L"user"), L"CORP\\ALICE");
}

TEST_F(ArrivalTest, ARouteChannelTakesNothingButResponses) {
    ScriptedLink link;
    link.channel->routeChannel = true;
    ASSERT_TRUE(link.connect());
    EXPECT_EQ(link.peer.ask(L"Echo", L"H").value().result(), static_cast<int>(respType::NotAuthorized));

    const Pending request{L"Q", L"H", {}, {link.channel.get()}};
    link.peer.respond(link.peer.receive().value());
    EXPECT_EQ(request.answer().result, respType::Ok);
}

TEST_F(ArrivalTest, APostOnAClosingChannelLosesTheChannelButStaysItsPeers) {
    using Seen = std::tuple<std::wstring, bool, bool>;  ///< the hint, whether it is local, whether it has a channel
    Inbox<Seen> seen;
    const auto watch = [&](Call& call) {
        seen.put({call.hint.c_str(), call.item.msgIsLocal(), call.item.GetChannel() != nullptr});
        return true;
    };
    addOpenWorker(L"Watch", watch);
    addOpenWorker(L"Hidden", watch);
    FindWorker(L"Hidden")->visibility = WorkItem::ThisProcess;
    ScriptedLink link;
    ASSERT_TRUE(link.accept());

    const std::jthread closer = startDrainingClose(link);
    ASSERT_TRUE(link.channel->IsClosing());
    link.peer.send({.kind = wire::kRequest, .queue = L"Watch,R", .hint = L"Request", .id = L"1"});
    link.peer.send({.queue = L"Hidden", .hint = L"Hidden"});
    link.peer.send({.queue = L"Watch", .hint = L"Post"});

    EXPECT_EQ(seen.take(), (Seen{L"Post", false, false}));
    EXPECT_TRUE(link.peer.waitForClose());
    EXPECT_TRUE(seen.empty()) << "neither the request nor the post to a queue of this process alone";
}

TEST_F(ArrivalTest, AnExceptionWhileAMessageArrivesIsLoggedAndEndsItsChannel) {
    const ScopedHook refusal{AuthorizeMessageHook, [](const Message& message) -> bool {
                                 if (message.hint.view() == L"Throw") throw coreException(L"no memory for a check");
                                 return true;
                             }};
    const LogCapture log;
    ScriptedLink link;
    ASSERT_TRUE(link.accept());

    link.peer.send({.queue = L"Q", .hint = L"Throw"});
    EXPECT_TRUE(link.peer.waitForClose());
    EXPECT_TRUE(link.channel->IsClosing());
    EXPECT_TRUE(log.has(L"EXCEPTION processing incoming data, closing down, error no memory for a check", kError));
}

TEST_F(ArrivalTest, APostThatLostItsClosingChannelIsStillItsPeersWhenForwarded) {
    Inbox<std::wstring> forwarded;
    Inbox<std::wstring> hidden;
    addOpenWorker(L"Forward", [&](Call& call) {
        call.item.ForwardMessage(L"Hidden");
        forwarded.put(call.hint.c_str());
        return true;
    });
    addHintWorker(L"Hidden", hidden, kWorkerSerial | kWorkerWhiteListed);
    FindWorker(L"Hidden")->visibility = WorkItem::ThisProcess;
    ScriptedLink link;
    ASSERT_TRUE(link.accept());

    const std::jthread closer = startDrainingClose(link);
    ASSERT_TRUE(link.channel->IsClosing());
    link.peer.send({.queue = L"Forward", .hint = L"FromPeer"});
    ASSERT_EQ(forwarded.take(), L"FromPeer");
    // Hidden is serial, so it sees this process's own post after the copy of the peer's.
    mesh().PostMsg(L"Forward", L"Own");

    EXPECT_EQ(hidden.take(), L"Own") << "the copy of the peer's post passed as this process's own";
    EXPECT_TRUE(link.peer.waitForClose());
}

}  // namespace
