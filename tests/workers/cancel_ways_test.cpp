// Every kind of cancel, by every way that a request can take, reaches the work item that serves it, also when its
// sender ends as soon as it has its result, and a request that still waits to be polled.
#include <relaymesh/polled_worker.h>

#include <thread>

#include "libs/common/scope_exit.h"
#include "tests/support/direct_sections.h"
#include "tests/support/free_port.h"
#include "tests/support/node_manager.h"
#include "tests/support/registry_fixture.h"
#include "wine/stand_in.h"

RMX_REPLACE(CreateFileMappingA, support::createFileMappingUnlessDirect);

namespace CORE {
namespace {

using namespace support;

std::atomic<int> g_kept;

/// Keeps every "Hang", and lets it go only once it is aborted.
class Keeper final : public WorkItem {
    bool MessageHandler(wstr& hint, PropertyBag& /*request*/, PropertyBag& /*response*/) override {
        if (hint != L"Hang") return true;
        ++g_kept;
        if (!KeepWorkItem()) --g_kept;
        return true;
    }

    void AbortHandler() override {
        --g_kept;
        StopKeepWorkItem(false);
    }
};

/// "<prefix>Keeper", a serial worker, keeps; "<prefix>Count" tells how many items it keeps.
void addKeeper(const std::wstring& prefix) {
    mesh().AddWorker([]() -> WorkItem* { return new Keeper; }, (prefix + L"Keeper").c_str(), L"",
                     kWorkerAnnounced | kWorkerSerial);
    const auto count = [](Call& call) {
        call.response.setInt(L"kept", g_kept);
        return true;
    };
    addWorker((prefix + L"Count").c_str(), count, kWorkerAnnounced);
}

/// A client of the node manager that offers "<prefix>Keeper"; with "plain" it takes no direct channel, with "failing"
/// it fails to make one.
TEST_ROLE(service) {
    const bool plain = args.at(1) == L"plain";
    g_refuseDirectSections = args.at(1) == L"failing";
    const RunningFramework framework{
        {.flags = kStartSessionSide | (plain ? kStartNoDirectChannels : 0u), .ready = false}};
    addKeeper(args.at(0));
    Relaymesh::Ready();
    tellParent("ready");
    while (hearParent()) {
    }
    return 0;
}

/// Offers "ServerKeeper" on its client shared memory and on TCP at the given port.
TEST_ROLE(server) {
    const RunningFramework framework{{.flags = kStartClientServer | kStartSocketListener, .ready = false}};
    mesh().SetListenPort(static_cast<uint16_t>(std::stoul(args.at(0))));
    addKeeper(L"Server");
    if (!Relaymesh::Ready()) return 1;
    tellParent("ready");
    while (hearParent()) {
    }
    return 0;
}

std::atomic<int> g_pollsDue;

/// Counts the times that a message has come to an empty list.
class Poller final : public PolledWorker {
    void notif() override { ++g_pollsDue; }
};

/// Offers "PolledKeeper", a polled worker that keeps, and polls it only when the parent says "poll"; "PolledCount"
/// tells how many items it keeps and how often a message came to its empty list. The node manager relays to it.
TEST_ROLE(poller) {
    const RunningFramework framework{{.flags = kStartSessionSide | kStartNoDirectChannels, .ready = false}};
    mesh().AddWorker([]() -> WorkItem* { return new Keeper; }, L"PolledKeeper", L"", kWorkerAnnounced | kWorkerPolled);
    Poller poller;
    if (!poller.attach(L"PolledKeeper")) return 1;
    const auto count = [](Call& call) {
        call.response.setInt(L"kept", g_kept);
        call.response.setInt(L"pollsDue", g_pollsDue);
        return true;
    };
    addWorker(L"PolledCount", count, kWorkerAnnounced);
    Relaymesh::Ready();
    tellParent("ready");
    while (hearParent()) {
        while (poller.poll()) {
        }
        tellParent("polled");
    }
    mesh().RemoveWorker(L"PolledKeeper");
    return 0;
}

ChildProcess start(const std::string& role, const Arguments& args) {
    auto child = ChildProcess::role(role, args);
    EXPECT_TRUE(child.waitForLine("ready")) << role;
    return child;
}

/// The services' ports, as the command line of a client gives them.
struct Ports {
    uint16_t nodeManager;
    uint16_t server;
};

enum class WayKind {
    inProcess,
    sharedMemory,
    direct,
    directBeingMade,
    tcp,
    relayed,
    relayedOverTcp,
    betweenMachines,
    thisMachine
};

/// How a request and its cancel leave the client.
struct Way {
    WayKind kind;
    const char* name;
    const wchar_t* queue;
};

constexpr Way kWays[] = {
    {WayKind::inProcess, "in process", L"Keeper"},
    {WayKind::sharedMemory, "shared memory", L"ServerKeeper"},
    {WayKind::direct, "direct channel", L"ServiceKeeper"},
    {WayKind::directBeingMade, "direct channel that the request has the node manager make", L"ServiceKeeper"},
    {WayKind::tcp, "TCP", L"ServerKeeper"},
    {WayKind::relayed, "relayed by the node manager", L"PlainKeeper"},
    {WayKind::relayedOverTcp, "relayed by the node manager over TCP", L"ServiceKeeper"},
    {WayKind::betweenMachines, "relayed between machines", L"[127.0.0.1]ServiceKeeper"},
    {WayKind::thisMachine, "this machine", L"[]ServiceKeeper"},
};

enum class Cancel {
    fromAnotherThread,  ///< `CancelMsg` once the item runs
    atOnce,             ///< `CancelMsg` right behind the request, which it may overtake
    byAbortHandle,      ///< the cancel of a `SendMsg` whose abort handle is set once the item runs
    byTimeout,          ///< the cancel of a `SendMsg` that times out at once
};

constexpr std::pair<Cancel, const char*> kCancels[] = {{Cancel::fromAnotherThread, "CancelMsg from another thread"},
                                                       {Cancel::atOnce, "CancelMsg at once"},
                                                       {Cancel::byAbortHandle, "abort handle"},
                                                       {Cancel::byTimeout, "timeout"}};

Channel connect(channelTypes type, uint16_t port = 0) {
    return closing(
        mesh().ConnectChannel(type, nullptr, nullptr, port ? L"127.0.0.1" : nullptr, nullptr, nullptr, nullptr, port));
}

/// The channel that the way leaves by; null for the ways that need none, or when it cannot be opened.
Channel open(WayKind kind, const Ports& ports) {
    switch (kind) {
        case WayKind::sharedMemory: return connect(channelTypes::sharedMemoryClient);
        case WayKind::tcp: return connect(channelTypes::socket, ports.server);
        case WayKind::relayedOverTcp: return connect(channelTypes::socket, ports.nodeManager);
        case WayKind::direct:
        case WayKind::directBeingMade:
        case WayKind::relayed: return awaitSessionChannel();
        default: return nullptr;
    }
}

/// `queue` with "Keeper" turned into "Count".
std::wstring counterOf(std::wstring queue) {
    return queue.replace(queue.rfind(L"Keeper"), 6, L"Count");
}

/// How many "Hang" items the way's service keeps now; -1 when it cannot be asked.
int kept(const Way& way, MessageChannel* channel) {
    const Answer answer = ask(counterOf(way.queue).c_str(), L"Count", {}, {.channel = channel});
    return answer.result == respType::Ok ? answer.bag.getInt(L"kept", -1) : -1;
}

/// Sends a "Hang" by `way` and cancels it so; gives what the sender got.
respType hangAndCancel(const Way& way, MessageChannel* channel, Cancel kind) {
    const wstr id = MessageHandler::GenerateId();
    const auto sendOnAnotherThread = [&](DWORD timeoutMs, HANDLE abort) {
        auto result = std::make_shared<respType>(respType::Error);
        std::thread sender{[=] {
            PropertyBag response;
            *result = mesh().SendMsg(way.queue, L"Hang", {}, response, nullptr, nullptr, channel, timeoutMs, abort,
                                     nullptr, true, nullptr, &id);
        }};
        return std::pair{std::move(sender), result};
    };
    const auto isRunning = [&] { return kept(way, channel) == 1; };

    switch (kind) {
        case Cancel::fromAnotherThread: {
            auto [sender, result] = sendOnAnotherThread(INFINITE, nullptr);
            EXPECT_TRUE(eventually(isRunning));
            mesh().CancelMsg(id.c_str());
            sender.join();
            return *result;
        }
        case Cancel::atOnce: {
            const Pending request{way.queue, L"Hang", {}, {.channel = channel}};
            request.cancel();
            return request.answer().result;
        }
        case Cancel::byAbortHandle: {
            Signal abort;
            auto [sender, result] = sendOnAnotherThread(INFINITE, abort.handle());
            EXPECT_TRUE(eventually(isRunning));
            abort.set();
            sender.join();
            return *result;
        }
        case Cancel::byTimeout: {
            auto [sender, result] = sendOnAnotherThread(0, nullptr);
            sender.join();
            return *result;
        }
    }
    return respType::Error;
}

respType expectedOf(Cancel kind) {
    return kind == Cancel::fromAnotherThread || kind == Cancel::atOnce ? respType::Cancelled : respType::Timeout;
}

/// Sends and cancels one request as its arguments say, tells the parent its result, and ends when told.
TEST_ROLE(client) {
    const Way& way = kWays[std::stoul(args.at(0))];
    const Cancel kind = kCancels[std::stoul(args.at(1))].first;
    const Ports ports{static_cast<uint16_t>(std::stoul(args.at(2))), static_cast<uint16_t>(std::stoul(args.at(3)))};
    const RunningFramework framework{{.flags = kStartSessionSide}};
    const Channel session = awaitSessionChannel();
    const Channel channel = open(way.kind, ports);
    if (way.kind == WayKind::direct || way.kind == WayKind::thisMachine) {
        // The node manager arranges the direct channel for the first request.
        const bool direct = eventually([&] {
            return ask(L"ServiceKeeper", L"Count", {}, {.channel = session.get()}).result == respType::Ok &&
                   MessageHandler::GetDirectChannelForQueue(session.get(), L"ServiceKeeper");
        });
        if (!direct) return 1;
    }
    const respType result = hangAndCancel(way, channel.get(), kind);
    tellParent(MessageHandler::respTypeName(result)._mstr().c_str());
    // The end of its channels would abort the item in any case.
    while (hearParent()) {
    }
    return 0;
}

class CancelWaysTest : public testing::Test {
protected:
    CancelWaysTest() {
        settings.setDword(L"Node Manager\\Remote Management Port", nodeManager.port());
        addKeeper(L"");
        Relaymesh::Ready();
    }

    NodeManager nodeManager;
    RegistryFixture settings;
    RunningFramework framework{{.flags = kStartSessionSide, .ready = false}};
};

TEST_F(CancelWaysTest, EveryKindOfCancelReachesTheWorkItemByEveryWay) {
    const Ports ports{nodeManager.port(), freePort()};
    const ChildProcess services[] = {start("service", {L"Service", L"direct"}), start("service", {L"Plain", L"plain"}),
                                     start("server", {std::to_wstring(ports.server)})};
    const Channel session = awaitSessionChannel();
    const Channel toServer = connect(channelTypes::sharedMemoryClient);
    const auto keptBy = [&](const Way& way) {
        const bool byServer = way.kind == WayKind::sharedMemory || way.kind == WayKind::tcp;
        return kept(way, way.kind == WayKind::inProcess ? nullptr : byServer ? toServer.get() : session.get());
    };
    for (const Way& way : kWays) ASSERT_TRUE(eventually([&] { return keptBy(way) == 0; })) << way.name;

    for (size_t wayIndex = 0; wayIndex < std::size(kWays); ++wayIndex) {
        const Way& way = kWays[wayIndex];
        for (size_t kindIndex = 0; kindIndex < std::size(kCancels); ++kindIndex) {
            const auto [kind, name] = kCancels[kindIndex];
            SCOPED_TRACE(std::string{way.name} + ", " + name);
            std::optional<ChildProcess> client;
            if (way.kind == WayKind::inProcess) {
                EXPECT_EQ(hangAndCancel(way, nullptr, kind), expectedOf(kind));
            } else {
                client =
                    ChildProcess::role("client", {std::to_wstring(wayIndex), std::to_wstring(kindIndex),
                                                  std::to_wstring(ports.nodeManager), std::to_wstring(ports.server)});
                EXPECT_EQ(client->readLine(), MessageHandler::respTypeName(expectedOf(kind))._mstr().c_str());
            }
            // The client still runs, so it is the cancel that ends the item, not the loss of its channel.
            EXPECT_TRUE(eventually([&] { return keptBy(way) == 0; })) << "the item was not aborted";
            if (!client) continue;
            client->closeInput();
            EXPECT_EQ(client->wait(), 0u);
        }
    }
}

TEST_F(CancelWaysTest, ACancelReachesARequestThatWaitsToBePolled) {
    ChildProcess poller = start("poller", {});
    const Channel session = awaitSessionChannel();
    const auto count = [&](const wchar_t* what) {
        const Answer answer = ask(L"PolledCount", L"Count", {}, {.channel = session.get()});
        return answer.result == respType::Ok ? answer.bag.getInt(what, -1) : -1;
    };
    ASSERT_TRUE(eventually([&] { return count(L"kept") == 0; }));

    const Pending request{L"PolledKeeper", L"Hang", {}, {.channel = session.get()}};
    ASSERT_TRUE(eventually([&] { return count(L"pollsDue") == 1; })) << "the request did not come to be polled";
    request.cancel();
    EXPECT_EQ(request.answer().result, respType::Cancelled);
    // Asked by the way that the cancel took, so once this is answered the cancel has arrived.
    EXPECT_EQ(count(L"kept"), 0);

    EXPECT_EQ(poller.ask("poll"), "polled");
    EXPECT_EQ(count(L"kept"), 0) << "the cancelled request was served";
    poller.closeInput();
    EXPECT_EQ(poller.wait(), 0u);
}

TEST_F(CancelWaysTest, ACancelReachesARequestWhoseDirectChannelCannotBeMade) {
    ChildProcess service = start("service", {L"Failing", L"failing"});
    const Channel session = awaitSessionChannel();
    // Relayed from TCP, a request makes no direct channel.
    const Channel tcp = connect(channelTypes::socket, nodeManager.port());
    const Way way{WayKind::relayedOverTcp, "", L"FailingKeeper"};
    ASSERT_TRUE(eventually([&] { return kept(way, tcp.get()) == 0; }));

    // The node manager holds the request until both clients have failed to make their channel, and this one reads the
    // cancel before it answers.
    g_refuseDirectSections = true;
    const ScopeExit restore{[] { g_refuseDirectSections = false; }};
    const Pending request{L"FailingKeeper", L"Hang", {}, {.channel = session.get()}};
    request.cancel();
    EXPECT_EQ(request.answer().result, respType::Cancelled);

    // Served in turn behind the request if that was sent on after all.
    EXPECT_EQ(ask(L"FailingKeeper", L"After", {}, {.channel = session.get()}).result, respType::Ok);
    EXPECT_EQ(kept(way, session.get()), 0) << "the cancelled request is kept by its worker";
    EXPECT_FALSE(MessageHandler::GetDirectChannelForQueue(session.get(), L"FailingKeeper"));
    service.closeInput();
    EXPECT_EQ(service.wait(), 0u);
}

}  // namespace
}  // namespace CORE
