/*
 * Keeps one process of the soak test busy with random requests, and gives the conductor a handle
 * to question it. Each sender thread invents a request, finds a channel for its way, enters it in
 * the shared ledger and sends it; the waiting call or the callbacks then report the outcome to the
 * same ledger. The client role answers the conductor's questions from that ledger while the
 * threads run. At the other end of the pipe, Client turns its calls into those questions and
 * parses the answers.
 */
#include "tests/soak/client.h"

#include <atomic>
#include <random>
#include <sstream>
#include <thread>

#include "tests/soak/ledger.h"
#include "tests/soak/require.h"
#include "tests/support/files.h"

namespace soak {
namespace {

using namespace CORE;

constexpr uint32_t kSenders = 3;
constexpr size_t kLargeAttachment = 5 << 20;  ///< Several packets.
constexpr size_t kSmallAttachment = 70'000;   ///< Several blocks of shared memory.

/// After a peer has gone, so that the count is not made up of requests that fail at once.
constexpr DWORD kBackOffMs = 10;

std::wstring queueOf(size_t client) {
    // Client 0 serves "JobsA", client 1 "JobsB"; letters last for 26 clients.
    return L"Jobs" + std::wstring(1, static_cast<wchar_t>(L'A' + client));
}

/// The callbacks' context is the token itself, so that even one that comes too late finds nothing freed.
Ledger& ledger() {
    // Never deleted, so a callback that arrives while the process exits still finds it.
    static Ledger& instance = *new Ledger;
    return instance;
}

void onFragment(void* token, wstr&, PropertyBag& fragment, MsgBinary*) {
    ledger().addFragment(reinterpret_cast<int64_t>(token), fragment);
}

void onFinal(void* token, wstr&, respType result, PropertyBag& response, MsgBinary* binary) {
    ledger().close(reinterpret_cast<int64_t>(token), result, response, binary);
}

/// One thread's requests. It shares the session channel with the others, and has a TCP channel of its own.
class Sender {
public:
    // The seed includes the thread's index, so each thread draws a sequence of its own that the
    // same seed repeats.
    Sender(size_t client, uint16_t port, std::seed_seq seed) : client_{client}, port_{port}, random_{seed} {}

    void sendOne() {
        const Request request = invent();
        const Channel channel = channelFor(request.way);
        // In-process requests rightly have no channel; for the other ways null means that none
        // could be had. Nothing has been opened yet, so the ledger is not left waiting.
        if (!channel && request.way != Way::InProcess) return Sleep(kBackOffMs);

        // Must come before the send, because an answer can reach the ledger before the sending
        // call returns.
        ledger().open(request);
        // Cancelling needs a call that does not block, and the timeout is a parameter of the
        // waiting one. Requests with neither are split evenly between both.
        if (request.mayBeCancelled || (!request.mayTimeOut && oneIn(2))) return sendAsync(request, channel.get());
        const respType result = sendAndWait(request, channel.get());
        if (result != respType::ShuttingDown && result != respType::NoQueueHandler) return;
        // Makes channelFor connect again for the next TCP request. The session channel is asked
        // for anew each time and needs no reset.
        if (request.way == Way::Tcp) tcp_.reset();
        Sleep(kBackOffMs);
    }

private:
    // Gives 0 to limit - 1; the limit must not be zero.
    size_t below(size_t limit) { return random_() % limit; }
    bool oneIn(size_t count) { return below(count) == 0; }

    Request invent() {
        // The shift clears the top bit, so the token is never negative. It is the ledger's key and
        // also travels as the callbacks' context pointer.
        Request request{.job = {.token = static_cast<int64_t>(random_() >> 1)},
                        .way = static_cast<Way>(below(std::size(kWayNames)))};
        Job& job = request.job;
        job.queue = queueFor(request.way);
        if (oneIn(10)) job.fragments = 1 + static_cast<int>(below(4));
        // One request in 20 has an attachment, and one in 50 of those, a thousandth of all, may
        // reach almost 5 MiB. The size drawn can also be 0.
        if (oneIn(20)) job.attachmentSize = below(oneIn(50) ? kLargeAttachment : kSmallAttachment);
        if (oneIn(20)) job.task = Task::Refuse;
        if (oneIn(10)) {
            // The other half race with their answers.
            (oneIn(2) ? request.mayTimeOut : request.mayBeCancelled) = true;
            // Replaces a Refuse drawn above, as a job has one task.
            if (oneIn(2)) job.task = Task::Hold;
        }
        return request;
    }

    std::wstring queueFor(Way way) {
        if (way == Way::SharedMemory || way == Way::Tcp) return kNodeQueue;
        // Picks any client but this one. With four clients, client 1 gets 2 plus 0, 1 or 2, so 2,
        // 3 or 4, and 4 wraps to 0. It needs at least two clients, or below would divide by zero.
        return queueOf(way == Way::InProcess ? client_ : (client_ + 1 + below(kClients - 1)) % kClients);
    }

    Channel channelFor(Way way) {
        if (way == Way::InProcess) return nullptr;
        if (way == Way::SharedMemory || way == Way::Direct) return sessionChannel();
        // Connects on first use and after a reset. A failed attempt leaves null, so the next TCP
        // request tries again.
        if (!tcp_) tcp_ = connectTcp(port_);
        return tcp_;
    }

    respType sendAndWait(const Request& request, MessageChannel* channel) {
        const Job& job = request.job;
        const Bytes bytes = job.attachment();
        MsgBinary sent{bytes.data(), bytes.size(), /*copy=*/false}, received;
        PropertyBag response;
        // The timeout is 1 to 3, short enough to race with the answer; all other requests wait
        // without limit.
        const respType result = Relaymesh::System()->SendMsg(
            job.queue.c_str(), kJobHint, job.request(), response, onFragment, reinterpret_cast<void*>(job.token),
            channel, request.mayTimeOut ? 1 + below(3) : INFINITE, nullptr, &sent, /*takeBinary=*/false, &received);
        // Closes the request whatever the result, timeouts included. The fragments have their own
        // callback and are not part of this response.
        ledger().close(job.token, result, response, &received);
        return result;
    }

    void sendAsync(const Request& request, MessageChannel* channel) {
        const Job& job = request.job;
        const Bytes bytes = job.attachment();
        MsgBinary sent{bytes.data(), bytes.size(), /*copy=*/false};
        // The id is made here and passed in, so that CancelMsg can name the request without
        // waiting for the send to report one.
        const wstr id = MessageHandler::GenerateId();
        Relaymesh::System()->SendAsyncMsg(job.queue.c_str(), kJobHint, job.request(), onFinal, onFragment,
                                          reinterpret_cast<void*>(job.token), channel, &sent, /*takeBinary=*/false,
                                          &id);
        if (!request.mayBeCancelled) return;
        // Half of the cancellations follow the send at once, the rest give the job a moment to
        // start.
        if (oneIn(2)) Sleep(1);
        // Nothing is closed here; the outcome reaches the ledger through onFinal.
        Relaymesh::System()->CancelMsg(id);
    }

    const size_t client_;
    const uint16_t port_;
    std::mt19937_64 random_;
    Channel tcp_;
};

/// What of every way to every other process does not work yet: empty once all of it does.
std::string unreached(size_t self, uint16_t port) {
    // Empty means that the job was answered with Ok; anything else names the queue, the way and
    // the result.
    const auto refusal = [](const std::wstring& queue, MessageChannel* channel, const char* way) -> std::string {
        const respType result = resultOfJob(queue, channel);
        if (result == respType::Ok) return {};
        return support::narrow(queue) + " over " + way + ": " +
               support::narrow(MessageHandler::respTypeName(result).view());
    };
    const Channel session = sessionChannel();
    if (!session) return "no session channel";
    // Stops at the first failure, beginning with the node itself, so a problem there is not blamed
    // on another client.
    if (auto refused = refusal(kNodeQueue, session.get(), "the session channel"); !refused.empty()) return refused;
    const Channel tcp = connectTcp(port);
    if (!tcp) return "no TCP channel";
    if (auto refused = refusal(kNodeQueue, tcp.get(), "TCP"); !refused.empty()) return refused;
    for (size_t other = 0; other < kClients; ++other) {
        if (other == self) continue;
        const std::wstring queue = queueOf(other);
        if (auto refused = refusal(queue, tcp.get(), "TCP"); !refused.empty()) return refused;
        if (auto refused = refusal(queue, session.get(), "the session channel"); !refused.empty()) return refused;
        // An answer over the session channel does not prove that a direct one exists, so that is
        // asked for separately.
        if (!Relaymesh::GetDirectChannelForQueue(session.get(), queue.c_str()))
            return "no direct channel to client " + std::to_string(other);
    }
    return {};
}

// Client::tally reads the numbers back by position, so both loops must run in the same order.
std::string asText(const Tally& tally) {
    std::string text;
    for (const auto& way : tally) {
        for (const uint64_t count : way) text += std::to_string(count) + ' ';
    }
    return text;
}

TEST_ROLE(client) {
    // Number, port and seed come in the order in which Client's constructor passes them.
    const size_t number = std::stoul(args.at(0));
    const auto port = static_cast<uint16_t>(std::stoul(args.at(1)));
    const uint32_t seed = std::stoul(args.at(2));
    startAsClient(queueOf(number));

    // The senders outlive their threads: a TCP channel that was closed would end the requests that are lost on it.
    std::vector<Sender> senders;
    for (uint32_t index = 0; index < kSenders; ++index) senders.push_back({number, port, {seed, index}});
    // Declared before the threads, which count it down as they end and so must not outlive it.
    std::atomic<uint32_t> sending = kSenders;
    std::vector<std::jthread> threads;
    // Starts only after the vector is full: the threads hold references to its elements, which
    // further growth would move.
    for (Sender& sender : senders) {
        threads.emplace_back([&](const std::stop_token& stop) {
            while (!stop.stop_requested()) sender.sendOne();
            --sending;
        });
    }

    serveConductor([&](const std::string& question) {
        // The audit runs for every question, not just for "tally".
        const Tally tally = ledger().audit();
        if (question == "tally") return asText(tally);
        if (question == "reach") return unreached(number, port);
        // Any other question means stop. It does not wait: the answer is "1" once all threads have
        // left their loops and no request is open, and asking again is harmless.
        for (std::jthread& thread : threads) thread.request_stop();
        return std::to_string(sending == 0 && ledger().empty());
    });
    // Joins the threads while their senders still exist. Only then may the senders go, and the
    // system is shut down after the last of their channels.
    threads.clear();
    senders.clear();
    Relaymesh::Shutdown();
    return 0;
}

}  // namespace

Client::Client(size_t number, uint16_t port, uint32_t seed)
    : Member{support::ChildProcess::role("client",
                                         {std::to_wstring(number), std::to_wstring(port), std::to_wstring(seed)})} {}

Tally Client::tally() {
    // Zeroed first, so that a short answer does not leave counts undefined.
    Tally tally{};
    std::istringstream counts{ask("tally")};
    for (auto& way : tally) {
        for (uint64_t& count : way) counts >> count;
    }
    return tally;
}

std::string Client::unreached() {
    return ask("reach");
}

void Client::stopSending() {
    // The first question requests the stop and the repeated ones look whether it is complete, with
    // twice the usual deadline for open requests to end.
    require(support::eventually([&] { return ask("stop") == "1"; }, 2 * support::kDeadlineMs), "a sender hangs");
}

}  // namespace soak
