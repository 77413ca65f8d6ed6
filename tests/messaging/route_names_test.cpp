#include <gmock/gmock.h>
#include <relaymesh/coreportable.h>

#include "libs/common/scope_exit.h"
#include "messaging/hooks.h"
#include "messaging/messaging_state.h"
#include "messaging/routing/route_lookup.h"
#include "tests/messaging/idle_channel.h"
#include "tests/messaging/sender.h"
#include "tests/support/log_capture.h"

namespace CORE {
namespace {

using namespace support;

TEST(RouteNames, AreConcatenatedAsTheyAreGiven) {
    const std::pair<wstr, const wchar_t*> cases[] = {
        {MessageHandler::AddRouting(L"Q", nullptr), L"[]Q"},
        {MessageHandler::AddRouting(L"Q", L"HOSTB"), L"[HOSTB]Q"},
        {MessageHandler::AddLocalRouting(L"Q", L"app", 2), L"[app2Q"},
        {MessageHandler::AddLocalRouting(L"]Q", L"app\\", 0xFFFFFFFF), L"[app\\4294967295]Q"},
        {MessageHandler::AddLocalRouting(L"Q", MessageHandler::SessionManagerRoute, 2), L"[QVSS\\2Q"},
        {MessageHandler::AddLocalRouting(L"Q", MessageHandler::ShellRoute, 2), L"[Explorer\\2Q"},
        {MessageHandler::AddLocalRouting(L"Q", static_cast<MessageHandler::KnownLocalRoutes>(5), 2), L"2Q"},
        {MessageHandler::respTypeName(respType::SystemBusy), L"SystemBusy"},
        {MessageHandler::respTypeName(respType::Readdressed), L"<UNKNOWN>"},
        {MessageHandler::respTypeName(static_cast<respType>(-1)), L"<UNKNOWN>"},
    };
    for (const auto& [made, expected] : cases) EXPECT_STREQ(made, expected);
}

TEST(RouteNames, TheOwnOneDependsOnMachineModeAndOnThePeer) {
    const IdleChannel anonymous;
    const IdleChannel known;
    known->security().peer = {.exe = L"app", .session = 3, .pid = 44};
    const ScopeExit restore{[flags = g_messaging->startFlags.load()] { g_messaging->startFlags = flags; }};

    g_messaging->startFlags = 0;
    EXPECT_STREQ(OwnRouteName(), wstr::printf(L"[message_handler_test\\%u]", coreportable::getSessionId()));
    EXPECT_STREQ(OwnRouteName(anonymous.get()), L"");
    EXPECT_STREQ(OwnRouteName(known.get()), L"[app\\3\\44]");

    g_messaging->startFlags = kStartSocketListener;
    const wstr machine = wstr{L"["} + wstr::getComputerName() + L"]";
    EXPECT_STREQ(OwnRouteName(), machine);
    EXPECT_STREQ(OwnRouteName(anonymous.get()), machine);
    EXPECT_STREQ(OwnRouteName(known.get()), machine + L"[app\\3\\44]");
}

TEST(RouteNames, AnAutoQueueThatWasAddedTwiceMustBeRemovedTwice) {
    for (int i = 0; i < 2; ++i) MessageHandler::AddLocalAutoQueueRouting(L"Auto", true);
    MessageHandler::AddLocalAutoQueueRouting(L"AUTO", false);
    EXPECT_TRUE(IsLocalAutoQueue(L"auto"));
    EXPECT_FALSE(IsLocalAutoQueue(L"Auto2"));
    MessageHandler::AddLocalAutoQueueRouting(L"auto", false);
    EXPECT_FALSE(IsLocalAutoQueue(L"Auto"));
}

using RouteLookup = FrameworkTest;

TEST_F(RouteLookup, FindsTheWorkerOrSaysWhyNot) {
    const LogCapture log;
    addWorker(L"Echo", echo);
    addWorker(L"[Echo", echo);
    const auto behindPrefixes = [](int count) {
        wstr queue;
        while (count-- > 0) queue << L"[local]";
        return queue << L"Echo";
    };
    const std::pair<wstr, respType> cases[] = {
        {L"[LOCAL]Echo", respType::Ok},
        {L"[Echo", respType::Ok},
        {OwnRouteName() + L"Echo", respType::Ok},
        {behindPrefixes(32), respType::Ok},
        {behindPrefixes(33), respType::RoutingFailed},
        {behindPrefixes(9000), respType::RoutingFailed},
        {L"[local]Nobody", respType::NoQueueHandler},
        {L"[other\\1]Echo", respType::RoutingFailed},
    };
    for (const auto& [queue, result] : cases) EXPECT_EQ(ask(queue).result, result) << queue.left(40).c_str();
    EXPECT_TRUE(log.has(L"Unable to locate route for queue [other\\1]Echo with hint Test.", kInfo));

    const ScopeExit restore{[hook = std::exchange(DispatchToWorkerHook, nullptr)] { DispatchToWorkerHook = hook; }};
    EXPECT_EQ(ask(L"Echo").result, respType::NoQueueHandler);
}

TEST_F(RouteLookup, AResponseWithNoWayBackIsDropped) {
    const LogCapture log;
    const auto respondTo = [](const wstr& responseQueue) {
        Message request;
        request.queue = wstr{L"Q,"} + responseQueue;
        request.Respond(respType::Ok);
    };
    respondTo(L"Gone_1");
    EXPECT_TRUE(log.has(L"Unable to locate Response queue Gone_1 for target queue Q.", kDebug));

    wstr endless;
    for (int i = 0; i < 5000; ++i) endless << L"[]";
    respondTo(endless + L"R");
    EXPECT_TRUE(log.has(L"Unable to locate route for response queue [][]", kWarn));
}

TEST_F(RouteLookup, AForwardedRequestThatCannotLeaveIsAnsweredByItsOldWayBack) {
    static MessagePtr caught;
    const LogCapture log;
    Sender sender;
    // An open request lends its response queue and id; it stands for the one that a peer would have sent.
    const ScopeExit restore{[hook = DispatchToWorkerHook] { DispatchToWorkerHook = hook; }};
    DispatchToWorkerHook = [](MessagePtr& message, const wstr&) { return caught = std::move(message), true; };
    void* handle = sender.SendAsyncMsg(L"Q", L"H", {});
    const MessagePtr request = std::move(caught);

    const IdleChannel onward;
    onward->backtracks.emplace(L"key", std::make_unique<RouteBacktrack>(*request));
    request->SetResponseQueue(wstr{L"[HOSTB][[key]"} + request->GetResponseQueue());
    request->SetSendChannel(onward.get());
    request->forwarded = true;
    request->AnswerWith(respType::ShuttingDown);

    respType result = respType::Ok;
    PropertyBag response;
    EXPECT_EQ(sender.WaitAsync(handle, result, response, nullptr, 0), handle);
    EXPECT_EQ(result, respType::ShuttingDown);
    EXPECT_TRUE(onward->backtracks.empty());
    EXPECT_TRUE(log.has(L"Onward routing send failed, fix backtrack from 'Q,[HOSTB][[key]Relaymesh_", kDebug));
}

}  // namespace
}  // namespace CORE
