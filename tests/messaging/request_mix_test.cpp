// Many threads mix every way of sending and of giving up, on one shared handler.
#include <gmock/gmock.h>

#include <deque>
#include <random>
#include <thread>

#include "tests/messaging/sender.h"

namespace CORE {
namespace {

using namespace support;

constexpr int kThreads = 8;
constexpr int kRequestsEach = 400;
constexpr const wchar_t* kQueues[] = {L"Pooled", L"Serial", L"[local]Pooled", L"Relay"};

/// All that one request is told. The checks hold whichever way the races go.
struct Request {
    static void onFragment(void* context, wstr& id, PropertyBag& fragment, MsgBinary* /*binary*/) {
        auto& request = *static_cast<Request*>(context);
        EXPECT_EQ(id.view(), request.id.view());
        EXPECT_EQ(fragment.getInt(L"Progress"), request.fragmentsSeen++);
        EXPECT_EQ(request.results, 0) << "a fragment after the result";
    }

    static void onFinal(void* context, wstr& /*id*/, respType result, PropertyBag& response, MsgBinary* /*binary*/) {
        static_cast<Request*>(context)->end(result, response);
    }

    void end(respType outcome, const PropertyBag& response) {
        if (outcome == respType::Ok) {
            EXPECT_EQ(response.get(L"id", L"").view(), id.view());
            EXPECT_EQ(fragmentsSeen, fragments);
        } else {
            EXPECT_TRUE((outcome == respType::Timeout && mayTimeOut) ||
                        (outcome == respType::Cancelled && mayBeCancelled))
                << outcome;
        }
        result = outcome;
        ++results;
    }

    PropertyBag bag() const { return bagOf({{L"id", id}, {L"fragments", wstr{fragments}}}); }

    const wstr id = MessageHandler::GenerateId();
    int fragments = 0;
    bool mayTimeOut = false;
    bool mayBeCancelled = false;
    std::atomic<int> fragmentsSeen = 0;
    std::atomic<respType> result = respType::Error;
    std::atomic<int> results = 0;
};

bool answerInParts(Call& call) {
    for (int i = 0; i < call.request.getInt(L"fragments"); ++i) call.item.SendProgress(wstr{i});
    return echo(call) && !call.item.isAborted();
}

/// Asks the serial worker in its turn, and passes the fragments on.
bool relay(Call& call) {
    const auto passOn = [](void* item, wstr&, PropertyBag& fragment, MsgBinary*) {
        static_cast<WorkItem*>(item)->SendResponseFragment(fragment);
    };
    const respType result = call.item.SendMsg(L"Serial", L"H", call.request, call.response, passOn, &call.item);
    // A cancelled item closes its handler a moment before it counts as aborted.
    if (result != respType::Ok) EXPECT_TRUE(eventually([&] { return call.item.isAborted(); }));
    return result == respType::Ok;
}

class RequestMix : public FrameworkTest {
protected:
    RequestMix() : FrameworkTest{{.dispatchThreshold = kThreads * kRequestsEach * 2, .shareThreshold = 16}} {
        addWorker(L"Pooled", answerInParts);
        addWorker(L"Serial", answerInParts, kWorkerSerial);
        addWorker(L"Relay", relay);
    }

    void send(Request& request, std::mt19937& random) {
        const wchar_t* queue = kQueues[random() % std::size(kQueues)];
        const auto way = random() % 3;
        request.fragments = static_cast<int>(random() % 4);
        request.mayTimeOut = way == 0 && random() % 2 == 0;
        request.mayBeCancelled = random() % 3 == 0;
        if (request.mayBeCancelled) victims_[random() % std::size(victims_)] = &request;

        PropertyBag response;
        if (way == 0) {
            const DWORD timeoutMs = request.mayTimeOut ? random() % 2 : kDeadlineMs;
            return request.end(sender_.SendMsg(queue, L"H", request.bag(), response, Request::onFragment, &request,
                                               nullptr, timeoutMs, nullptr, nullptr, true, nullptr, &request.id),
                               response);
        }
        void* handle = sender_.SendAsyncMsg(queue, L"H", request.bag(), way == 1 ? Request::onFinal : nullptr,
                                            Request::onFragment, &request, nullptr, nullptr, true, &request.id);
        if (request.mayBeCancelled && random() % 2 == 0) sender_.CancelMsg(request.id);
        if (way == 1) return;

        respType result = respType::Error;
        ASSERT_TRUE(sender_.WaitAsync(handle, result, response, nullptr, 0) ||
                    sender_.WaitAsync(handle, result, response, nullptr, kDeadlineMs));
        request.end(result, response);
    }

    void cancelVictims() {
        for (auto& victim : victims_) {
            if (const Request* request = victim.exchange(nullptr)) sender_.CancelMsg(request->id);
        }
        Sleep(1);
    }

    std::deque<Request> requests_{size_t{kThreads} * kRequestsEach};
    std::atomic<Request*> victims_[kThreads] = {};
    Sender sender_;
};

TEST_F(RequestMix, EveryRequestEndsOnceWithItsFragmentsInOrderBeforeIt) {
    {
        const std::jthread canceller{[&](const std::stop_token& stop) {
            while (!stop.stop_requested()) cancelVictims();
        }};
        std::vector<std::jthread> senders;
        for (int thread = 0; thread < kThreads; ++thread) {
            senders.emplace_back([&, thread] {
                std::mt19937 random(thread);
                for (int i = 0; i < kRequestsEach; ++i) send(requests_[thread * kRequestsEach + i], random);
            });
        }
    }
    EXPECT_TRUE(eventually([&] { return std::ranges::all_of(requests_, [](auto& r) { return r.results > 0; }); }));
    EXPECT_EQ(sender_.GetAsyncOutstandingCount(), 0u);
    Relaymesh::Shutdown();

    EXPECT_TRUE(std::ranges::all_of(requests_, [](auto& request) { return request.results == 1; }));
    for (const respType outcome : {respType::Ok, respType::Timeout, respType::Cancelled}) {
        EXPECT_TRUE(std::ranges::any_of(requests_, [&](auto& request) { return request.result == outcome; }))
            << outcome;
    }
}

}  // namespace
}  // namespace CORE
