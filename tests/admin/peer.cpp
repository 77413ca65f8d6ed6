#include "tests/admin/peer.h"

#include <mutex>

#include "messaging/channel/message_channel.h"
#include "tests/support/files.h"
#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"

namespace support {
namespace {

using namespace CORE;

std::string plain(const wstr& text) {
    return narrow(text.view());
}

class Journal {
public:
    void note(const wstr& entry) {
        const std::lock_guard held{lock_};
        text_ += plain(entry) + ';';
    }

    std::string text() {
        const std::lock_guard held{lock_};
        return text_;
    }

private:
    std::mutex lock_;
    std::string text_;
};

void addNotingWorker(const wstr& name, unsigned long flags, Journal& journal) {
    WorkerScript script;
    script.onMessage = [name, &journal](Call& call) {
        journal.note(name + L" got " + call.hint + call.request.get(L"text", L""));
        return echo(call);
    };
    script.onState = [name, &journal](WorkItem&, int state) {
        if (state != WorkItem::Running) journal.note(name + (state == WorkItem::Paused ? L" paused" : L" resumed"));
    };
    script.onBroadcast = [name, &journal](wstr& eventClass, wstr& eventName, PropertyBag& data) {
        journal.note(name + L" heard " + eventClass + L"/" + eventName + data.get(L"text", L""));
    };
    addScriptedWorker(name, script, flags);
}

bool control(Call& call) {
    if (call.hint == L"Estrange") call.item.GetChannel()->setLocalPeer(false);
    if (call.hint == L"Visible") call.item.SetVisibility(WorkItem::Visibility{call.request.getInt(L"whom")});
    if (call.hint == L"Log") {
        const SysMessageType level{call.request.getInt(L"level")};
        SysMessage(level, L"%s", call.request.get(L"text"));
    }
    return true;
}

/// Commands and answers are bags, one a line.
PropertyBag obey(const PropertyBag& command, Journal& journal, const std::optional<LogCapture>& log) {
    const wstr verb = command.get(L"do");
    const wstr what = command.get(L"what");
    PropertyBag reply;
    if (verb == L"add") addNotingWorker(what, command.getInt(L"flags"), journal);
    if (verb == L"remove") mesh().RemoveWorker(what);
    if (verb == L"journal") reply.add(L"text", widen(journal.text()).c_str());
    if (verb == L"logs") reply.addBool(L"found", log->waitFor(what));
    if (verb == L"ask") {
        const Answer answer = ask(what, command.get(L"hint"), command.getBag(L"bag"));
        reply.addInt(L"result", answer.result);
        reply.addBag(L"bag", answer.bag, true);
    }
    return reply;
}

PropertyBag parse(const std::string& line) {
    PropertyBag bag;
    if (!line.empty()) bag.load(widen(line).c_str());
    return bag;
}

bool isConnected() {
    MessageChannel* channel = Relaymesh::GetSessionChannel();
    mesh().ChannelRelease(channel);
    return channel != nullptr;
}

TEST_ROLE(peer) {
    static Journal journal;
    std::optional<LogCapture> log;
    if (args.at(3) == L"1") log.emplace();
    const unsigned long flags = std::stoul(args.at(1));
    const RunningFramework framework{{.name = args.at(0).c_str(), .flags = flags, .ready = false}};
    mesh().SetListenPort(static_cast<uint16_t>(std::stoul(args.at(2))));
    Relaymesh::SetShutdownCallback([](MessageChannel* channel) {
        journal.note(channel ? L"shutdown asked by a peer" : L"shutdown asked from inside");
        return channel != nullptr;
    });
    addWorker(L"Control", control);
    addWorker(L"DesktopManager", [](Call& call) { return echo(call) && !call.request.contains(L"refuse"); });
    if (!Relaymesh::Ready() || ((flags & kStartSessionSide) && !eventually(isConnected))) return 1;

    tellParent("ready");
    while (const auto line = hearParent()) tellParent(plain(obey(parse(*line), journal, log).flatten()));
    return 0;
}

PropertyBag order(ChildProcess& process, const wchar_t* verb, const std::string& what, PropertyBag details = {}) {
    details.add(L"do", verb);
    details.add(L"what", widen(what).c_str());
    const auto reply = process.ask(plain(details.flatten()), 2 * kDeadlineMs);
    EXPECT_TRUE(reply) << "the peer is gone";
    return parse(reply.value_or(""));
}

}  // namespace

Peer::Peer(const PeerOptions& options)
    : process{ChildProcess::roleAs(options.program + L".exe", "peer",
                                   {options.program, std::to_wstring(options.flags), std::to_wstring(options.port),
                                    std::to_wstring(options.captureLog)})} {
    EXPECT_TRUE(process.waitForLine("ready")) << "the peer did not start";
}

void Peer::add(const std::string& queue, unsigned long flags) {
    order(process, L"add", queue, bagOf({{L"flags", wstr{flags}}}));
}

void Peer::remove(const std::string& queue) {
    order(process, L"remove", queue);
}

std::string Peer::journal() {
    return plain(order(process, L"journal", "").get(L"text", L""));
}

testing::AssertionResult Peer::notes(const std::string& entry) {
    if (eventually([&] { return journal().find(entry + ';') != std::string::npos; }))
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the journal is " << journal();
}

Answer Peer::asks(const wchar_t* queue, const wchar_t* hint, Items items) {
    PropertyBag details = bagOf({{L"hint", hint}});
    details.addBag(L"bag", bagOf(items), true);
    const PropertyBag reply = order(process, L"ask", narrow(queue), details);
    return {.result = respType{reply.getInt(L"result", respType::Timeout)}, .bag = reply.getBag(L"bag")};
}

bool Peer::logs(const std::string& text) {
    return order(process, L"logs", text).getBool(L"found", false);
}

bool Peer::stop() {
    process.closeInput();
    return process.wait() == 0u;
}

PeerOptions nodeManagerOptions() {
    return {.program = L"qvnd", .flags = kStartNodeManager | kStartSocketListener, .port = freePort()};
}

AdminTest::AdminTest(const PeerOptions& options, const StartOptions& own)
    : FrameworkTest{own}, nodeOptions{options}, node{options}, channel{connect()} {}

void AdminTest::TearDown() {
    channel.reset();
    FrameworkTest::TearDown();
    EXPECT_TRUE(node.stop());
}

Channel AdminTest::connect() const {
    return closing(mesh().ConnectChannel(channelTypes::sharedMemory));
}

Channel AdminTest::connectByTcp() const {
    return closing(mesh().ConnectChannel(channelTypes::socket, nullptr, nullptr, L"127.0.0.1", nullptr, nullptr,
                                         nullptr, nodeOptions.port));
}

Channel AdminTest::connectFromAfar() const {
    Channel distant = connectByTcp();
    EXPECT_EQ(reach(distant, L"Control", L"Estrange"), respType::Ok);
    return distant;
}

Answer AdminTest::system(const wchar_t* operation, Items items, const Channel& over) const {
    return system(operation, bagOf(items), over);
}

Answer AdminTest::system(const wchar_t* operation, const PropertyBag& request, const Channel& over) const {
    EXPECT_TRUE(channel) << "the request would stay in this process";
    return ask(L"System", operation, request, {.channel = (over ? over : channel).get()});
}

Pending AdminTest::systemLater(const wchar_t* operation, const PropertyBag& request) const {
    return Pending{L"System", operation, request, {.channel = channel.get()}};
}

bool AdminTest::comes(const wchar_t* queue) const {
    return system(L"IsWorkerInstalled", {{L"QueueName", queue}, {L"Timeout", L"-1"}}).result == respType::Ok;
}

bool AdminTest::goes(const wchar_t* queue) const {
    return eventually([&] { return !system(L"List").bag.contains(queue); });
}

void PrintTo(const Answer& answer, std::ostream* out) {
    *out << plain(MessageHandler::respTypeName(answer.result) + L" " + answer.bag.flattenForDisplay(L"; "));
}

std::vector<std::wstring> namesIn(const PropertyBag& bag) {
    std::vector<std::wstring> names;
    for (size_t i = 0; i < bag.size(); ++i) names.emplace_back(bag.getNamePtr(i));
    return names;
}

}  // namespace support
