#include "tests/soak/member.h"

#include <sstream>

#include "tests/soak/job.h"
#include "tests/soak/require.h"

namespace soak {
namespace {

using namespace CORE;

constexpr int kThreads = 4;

/// Longer than a member's own deadlines, so that it can say what it was waiting for.
constexpr DWORD kAnswerDeadlineMs = 3 * support::kDeadlineMs;

Channel closing(MessageChannel* channel) {
    if (!channel) return nullptr;
    return {channel, [](MessageChannel* open) { Relaymesh::System()->CloseChannel(open); }};
}

std::string usageAsText() {
    const auto [threads, handles, heapBytes, committedBytes] = support::processUsage();
    return std::to_string(threads) + ' ' + std::to_string(handles) + ' ' + std::to_string(heapBytes) + ' ' +
           std::to_string(committedBytes);
}

TEST_ROLE(nodeManager) {
    startAsNodeManager(static_cast<uint16_t>(std::stoul(args.at(0))));
    serveConductor();
    Relaymesh::Shutdown();
    return 0;
}

TEST_ROLE(idleClient) {
    startAsClient(args.at(0));
    serveConductor();
    Relaymesh::Shutdown();
    return 0;
}

}  // namespace

void startAsNodeManager(uint16_t port) {
    Relaymesh::Start(nullptr, kThreads, L"qvnd", kStartNodeManager | kStartSocketListener)->SetListenPort(port);
    addJobWorker(kNodeQueue, kWorkerPooled);
    require(Relaymesh::Ready(), "the node manager is not ready");
}

void startAsClient(const std::wstring& queue) {
    Relaymesh::Start(nullptr, kThreads, queue.c_str(), kStartSessionSide);
    addJobWorker(queue, kWorkerAnnounced);
    require(Relaymesh::Ready(), "a client is not ready");
}

Channel sessionChannel() {
    MessageChannel* const channel = Relaymesh::GetSessionChannel();
    if (!channel) return nullptr;
    return {channel, [](MessageChannel* held) { Relaymesh::System()->ChannelRelease(held); }};
}

Channel connectSharedMemory() {
    return closing(Relaymesh::System()->ConnectChannel(channelTypes::sharedMemory));
}

Channel connectTcp(uint16_t port) {
    return closing(Relaymesh::System()->ConnectChannel(channelTypes::socket, nullptr, nullptr, L"127.0.0.1", nullptr,
                                                       nullptr, nullptr, port));
}

void serveConductor(const std::function<std::string(const std::string&)>& answer) {
    while (const auto question = support::hearParent()) {
        support::tellParent(*question == "usage"  ? usageAsText()
                            : *question == "held" ? std::to_string(heldJobs())
                                                  : answer(*question));
    }
}

Member Member::nodeManager(uint16_t port) {
    return Member{support::ChildProcess::roleAs(L"qvnd.exe", "nodeManager", {std::to_wstring(port)})};
}

Member Member::idleClient(const std::wstring& queue) {
    return Member{support::ChildProcess::role("idleClient", {queue})};
}

std::string Member::ask(const std::string& question) {
    if (auto answer = process_.ask(question, kAnswerDeadlineMs)) return std::move(*answer);
    const std::optional<DWORD> exitCode = process_.wait(support::kDeadlineMs);
    fail("process " + std::to_string(process_.pid()) +
         (exitCode ? " has ended with code " + std::to_string(*exitCode) : " hangs"));
}

support::ProcessUsage Member::usage() {
    support::ProcessUsage usage{};
    std::istringstream{ask("usage")} >> usage.threads >> usage.handles >> usage.heapBytes >> usage.committedBytes;
    return usage;
}

long Member::heldJobs() {
    return std::stol(ask("held"));
}

void Member::kill() {
    require(!process_.wait(0), "a process has ended by itself");
    process_.kill();
}

void Member::shutDown() {
    process_.closeInput();
    require(process_.wait() == 0u, "a process does not shut down in good order");
}

}  // namespace soak
