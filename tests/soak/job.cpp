#include "tests/soak/job.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "tests/soak/require.h"
#include "tests/support/deadline.h"

namespace soak {
namespace {

using namespace CORE;

constinit std::atomic<long> g_heldJobs{};

/// No two words are alike, so a block that is lost, repeated or another message's shows.
Bytes pattern(uint64_t token, size_t size) {
    constexpr uint64_t kOddStep = 0x9E3779B97F4A7C15;
    Bytes bytes(size + sizeof token);
    for (size_t at = 0; at < size; at += sizeof token, token += kOddStep) std::memcpy(&bytes[at], &token, sizeof token);
    bytes.resize(size);
    return bytes;
}

class JobItem final : public WorkItem {
    bool MessageHandler(wstr& hint, PropertyBag& request, PropertyBag& response) override {
        const int64_t token = request.getInt64(L"Token");
        const auto size = static_cast<size_t>(request.getInt64(L"Size"));
        MsgBinary received;
        GetBinaryRequestData(received);
        require(hint == kJobHint && std::ranges::equal(received.bytes(), pattern(token, size)), "a damaged request");

        response.addInt64(L"Token", token);
        for (int index = 0; index < request.getInt(L"Fragments", 0); ++index) {
            PropertyBag fragment{response};
            fragment.setInt(L"Index", index);
            SendResponseFragment(fragment);
        }
        const auto task = static_cast<Task>(request.getInt(L"Task", 0));
        if (task == Task::Hold) return hold();

        response.add(L"Worker", GetServiceName());
        const Bytes bytes = pattern(~token, size);
        MsgBinary answer{bytes.data(), bytes.size(), /*copy=*/false};
        SetBinaryResponseData(answer, /*take=*/false);
        return task == Task::Answer;
    }

    bool hold() {
        ++g_heldJobs;
        if (!KeepWorkItem()) --g_heldJobs;
        return false;
    }

    void AbortHandler() override {
        --g_heldJobs;
        StopKeepWorkItem(false);
    }
};

}  // namespace

PropertyBag Job::request() const {
    PropertyBag bag;
    bag.addInt64(L"Token", token);
    bag.addInt64(L"Size", static_cast<int64_t>(attachmentSize));
    bag.setInt(L"Task", static_cast<int>(task));
    bag.setInt(L"Fragments", fragments);
    return bag;
}

Bytes Job::attachment() const {
    return pattern(token, attachmentSize);
}

bool Job::isFragment(int index, const PropertyBag& bag) const {
    return index < fragments && bag.getInt64(L"Token", ~token) == token && bag.getInt(L"Index", -1) == index;
}

bool Job::isAnswer(const PropertyBag& bag, const MsgBinary* binary) const {
    return bag.getInt64(L"Token", ~token) == token && bag.get(L"Worker", L"").view() == queue &&
           std::ranges::equal(binary ? binary->bytes() : ByteView{}, pattern(~token, attachmentSize));
}

void addJobWorker(const std::wstring& queue, unsigned long flags) {
    Relaymesh::System()->AddWorker([]() -> WorkItem* { return new JobItem; }, queue.c_str(), L"Does jobs",
                                   flags | kWorkerWhiteListed | kWorkerNoStateNotifications);
}

long heldJobs() {
    return g_heldJobs;
}

respType resultOfJob(const std::wstring& queue, MessageChannel* channel, size_t attachmentSize) {
    static constinit std::atomic<int64_t> lastToken{};
    const Job job{.queue = queue, .token = --lastToken, .attachmentSize = attachmentSize};
    const Bytes bytes = job.attachment();
    MsgBinary sent{bytes.data(), bytes.size(), /*copy=*/false}, received;
    PropertyBag response;
    const respType result = Relaymesh::System()->SendMsg(queue.c_str(), kJobHint, job.request(), response, nullptr,
                                                         nullptr, channel, support::kDeadlineMs, nullptr, &sent,
                                                         /*takeBinary=*/false, &received);
    require(result != respType::Timeout, "a request hangs");
    require(result != respType::Ok || job.isAnswer(response, &received), "a wrong answer");
    return result;
}

}  // namespace soak
