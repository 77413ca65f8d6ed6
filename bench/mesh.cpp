#include "bench/mesh.h"

#include <sstream>

#include "libs/common/bytes.h"
#include "tests/support/free_port.h"

namespace bench {
namespace {

using namespace CORE;
using support::ChildProcess;
using Channel = std::shared_ptr<MessageChannel>;

constexpr int kThreads = 8;
constexpr wchar_t kOwnQueue[] = L"ClientEcho";
constexpr wchar_t kNodeManagerQueue[] = L"NodeEcho";
constexpr wchar_t kServiceQueue[] = L"ServiceEcho";

class Echo : public WorkItem {
    bool MessageHandler(wstr&, PropertyBag& request, PropertyBag& response) override {
        MsgBinary attachment;
        GetBinaryRequestData(attachment);
        response = request;
        response.addInt64(L"Received", attachment.size);
        return true;
    }
};

void start(const wchar_t* name, unsigned long flags, const wchar_t* queue, unsigned long workerFlags = 0,
           uint16_t port = 0) {
    Relaymesh* mesh = Relaymesh::Start(nullptr, kThreads, name, flags);
    mesh->SetListenPort(port);
    mesh->AddWorker([]() -> WorkItem* { return new Echo; }, queue, L"Echo", workerFlags | kWorkerWhiteListed);
    require(Relaymesh::Ready(), "Ready failed");
}

/// Tells the parent this process's usage whenever it asks, until it has gone.
int serve() {
    support::tellParent("ready");
    while (support::hearParent()) {
        const auto usage = support::processUsage();
        support::tellParent(std::to_string(usage.threads) + ' ' + std::to_string(usage.handles) + ' ' +
                            std::to_string(usage.heapBytes));
    }
    Relaymesh::Shutdown();
    return 0;
}

TEST_ROLE(nodeManager) {
    start(L"qvnd", kStartNodeManager | kStartSocketListener, kNodeManagerQueue, 0, std::stoul(args.at(0)));

    // The package NONE proves nobody, so its peers may use only what is open to all.
    corestrvec<wchar_t> open;
    open.push_back(L"AddWorker");
    Relaymesh::System()->WorkerOperationWhiteList(L"System", open);
    return serve();
}

TEST_ROLE(service) {
    start(L"service", kStartSessionSide, kServiceQueue, kWorkerAnnounced);
    return serve();
}

ChildProcess started(ChildProcess child) {
    require(child.waitForLine("ready"), "a partner did not start");
    return child;
}

ChildProcess startNodeManager(const wchar_t* package, uint16_t port) {
    const std::wstring list = package + std::wstring(2, L'\0');
    for (const wchar_t* setting : {L"AuthPackagesIncoming", L"AuthPackagesOutgoing"}) {
        RegSetKeyValueW(HKEY_LOCAL_MACHINE, L"Software\\Ostrel, Inc.\\Ostrel Tavisk\\Authenticate", setting,
                        REG_MULTI_SZ, list.data(), list.size() * sizeof(wchar_t));
    }
    return started(ChildProcess::roleAs(L"qvnd.exe", "nodeManager", {std::to_wstring(port)}));
}

Action request(const wchar_t* queue, Channel channel, size_t attachmentSize) {
    const PropertyBag bag{L"User=alice", L"Session=3", L"State=connected", nullptr};
    return [=, bytes = Bytes(attachmentSize, 1)] {
        MsgBinary attachment{bytes.data(), bytes.size(), /*copy=*/false};
        PropertyBag response;
        const respType result = Relaymesh::System()->SendMsg(queue, L"Echo", bag, response, nullptr, nullptr,
                                                             channel.get(), INFINITE, nullptr, &attachment);
        require(result == respType::Ok, "a request failed");
        require(response.size() == 4 && response.getInt64(L"Received") == int64_t(attachmentSize), "a wrong answer");
    };
}

Action connected(channelTypes type, uint16_t port, size_t attachmentSize) {
    const bool tcp = type == channelTypes::socket;
    MessageChannel* channel = nullptr;
    const bool opened = support::eventually([&] {
        channel = Relaymesh::System()->ConnectChannel(type, nullptr, nullptr, tcp ? L"127.0.0.1" : nullptr, nullptr,
                                                      nullptr, nullptr, tcp ? port : 0);
        return channel != nullptr;
    });
    require(opened, "cannot connect to the node manager");
    return request(kNodeManagerQueue, {channel, [](MessageChannel* open) { Relaymesh::System()->CloseChannel(open); }},
                   attachmentSize);
}

Action directChannel() {
    Relaymesh& mesh = *Relaymesh::System();
    Channel session;
    const bool direct = support::eventually([&] {
        session = {Relaymesh::GetSessionChannel(), [&mesh](MessageChannel* channel) { mesh.ChannelRelease(channel); }};
        if (!session) return false;
        PropertyBag response;
        mesh.SendMsg(kServiceQueue, L"Echo", {}, response, nullptr, nullptr, session.get());
        return Relaymesh::GetDirectChannelForQueue(session.get(), kServiceQueue) != nullptr;
    });
    require(direct, "no direct channel came about");
    return request(kServiceQueue, session, 0);
}

}  // namespace

void startClientSide(const wchar_t* name) {
    start(name, kStartSessionSide, kOwnQueue);
}

Action openClient(Way way, uint16_t port, size_t attachmentSize) {
    switch (way) {
        case Way::sharedMemory: return connected(channelTypes::sharedMemory, port, attachmentSize);
        case Way::tcp: return connected(channelTypes::socket, port, attachmentSize);
        case Way::direct: break;
    }
    require(attachmentSize == 0, "the direct channel is measured with small requests only");
    return directChannel();
}

Mesh::Mesh(const wchar_t* package)
    : port_{support::freePort()},
      nodeManager_{startNodeManager(package, port_)},
      service_{started(ChildProcess::roleAs(L"service.exe", "service"))} {
    startClientSide(L"bench");
}

Mesh::~Mesh() {
    Relaymesh::Shutdown();
}

Action Mesh::inProcess() const {
    return request(kOwnQueue, nullptr, 0);
}

Action Mesh::overSharedMemory(size_t attachmentSize) const {
    return openClient(Way::sharedMemory, port_, attachmentSize);
}

Action Mesh::overTcp(size_t attachmentSize) const {
    return openClient(Way::tcp, port_, attachmentSize);
}

Action Mesh::overDirectChannel() const {
    return openClient(Way::direct, port_);
}

support::ProcessUsage Mesh::nodeManagerUsage() {
    support::ProcessUsage usage{};
    std::istringstream line{nodeManager_.ask("usage").value_or("")};
    require(bool{line >> usage.threads >> usage.handles >> usage.heapBytes}, "the node manager does not answer");
    return usage;
}

}  // namespace bench
