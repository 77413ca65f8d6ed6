// Measures the library against bare baselines of the same run. scripts/bench says how to call it.
#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <set>
#include <thread>

#include "bench/bags.h"
#include "bench/baselines.h"
#include "bench/mesh.h"

namespace bench {
namespace {

using namespace std::chrono_literals;
using Keys = std::set<std::string>;

struct RoundTrip {
    const char* key;
    double target;  ///< for the ratio, with the package NONE
    Action (*work)(const Mesh&);
    Action (*baseline)();
};

// clang-format off
constexpr RoundTrip kRoundTrips[] = {
    {"in_process", 2, [](const Mesh& m) { return m.inProcess(); }, eventPingPongWithThread},
    {"shared_memory", 6, [](const Mesh& m) { return m.overSharedMemory(); }, [] { return eventPingPongWithProcess(); }},
    {"direct", 6, [](const Mesh& m) { return m.overDirectChannel(); }, [] { return eventPingPongWithProcess(); }},
    {"tcp", 2, [](const Mesh& m) { return m.overTcp(); }, [] { return tcpPingPong(kSmallSize); }},
    {"bulk_shared_memory", 1.5, [](const Mesh& m) { return m.overSharedMemory(kBulkSize); },
                                [] { return eventPingPongWithProcess(kBulkSize); }},
    {"bulk_tcp", 3, [](const Mesh& m) { return m.overTcp(kBulkSize); }, [] { return tcpPingPong(kBulkSize); }},
};
// clang-format on

void forEachRoundTrip(const Mesh& mesh, const Keys& keys, auto report) {
    for (const RoundTrip& trip : kRoundTrips) {
        if (keys.empty() || keys.contains(trip.key)) report(trip, compare(trip.work(mesh), trip.baseline()));
    }
}

void printRatiosAsJson(const Keys& keys) {
    std::string members;
    forEachRoundTrip(Mesh{L"NONE"}, keys, [&](const RoundTrip& trip, const Comparison& result) {
        char member[80];
        std::snprintf(member, sizeof member, "\"%s\": %.2f", trip.key, result.ratio());
        members.append(members.empty() ? "" : ", ").append(member);
    });
    std::printf("{%s}\n", members.c_str());
}

void printRoundTrips(const Mesh& mesh, const Keys& keys, bool withTargets) {
    std::printf("%-20s %9s %9s %9s %9s %7s%s\n", "round trip (us)", "median", "p99", "baseline", "p99", "ratio",
                withTargets ? "  at most" : "");
    forEachRoundTrip(mesh, keys, [&](const RoundTrip& trip, const Comparison& result) {
        std::printf("%-20s %9.1f %9.1f %9.1f %9.1f %7.2f", trip.key, result.work.median, result.work.p99,
                    result.baseline.median, result.baseline.p99, result.ratio());
        if (withTargets) std::printf(" %8.1f%s", trip.target, result.ratio() > trip.target ? "  missed" : "");
        std::printf("\n");
    });
}

std::vector<Action> openChannels(int count, const std::function<Action()>& open) {
    std::vector<Action> requests(count);
    std::ranges::generate(requests, open);
    return requests;
}

double requestsPerSecond(const std::vector<Action>& clients) {
    std::atomic<long> answered = 0;
    const auto start = Clock::now();
    std::vector<std::jthread> threads;
    for (const Action& request : clients) {
        threads.emplace_back([&] {
            for (; Clock::now() < start + 1s; ++answered) request();
        });
    }
    threads.clear();
    return answered / std::chrono::duration<double>{Clock::now() - start}.count();
}

void printThroughput(const Mesh& mesh) {
    std::printf("\n%-20s %14s %9s\n", "requests a second", "shared memory", "tcp");
    for (const int clients : {1, 8, 64}) {
        const double local = requestsPerSecond(openChannels(clients, [&] { return mesh.overSharedMemory(); }));
        const double tcp = requestsPerSecond(openChannels(clients, [&] { return mesh.overTcp(); }));
        std::printf("%2d %-17s %14.0f %9.0f\n", clients, clients == 1 ? "client" : "clients", local, tcp);
    }
}

/// The channels stay open, so that none is still going away while the next kind is counted.
std::vector<Action> printIdleCost(Mesh& mesh, const char* kind, const std::function<Action()>& open) {
    constexpr int kChannels = 100;
    const auto before = mesh.nodeManagerUsage();
    auto channels = openChannels(kChannels, open);
    for (const Action& request : channels) request();
    const auto after = mesh.nodeManagerUsage();
    const auto each = [](double from, double to) { return (to - from) / kChannels; };
    std::printf("%-20s %9.1f %9.2f %9.2f\n", kind, each(before.heapBytes, after.heapBytes) / 1024,
                each(before.handles, after.handles), each(before.threads, after.threads));
    return channels;
}

void printIdleCosts(Mesh& mesh) {
    std::printf("\n%-20s %9s %9s %9s   (in the node manager)\n", "each idle channel", "heap KiB", "handles", "threads");
    const auto local = printIdleCost(mesh, "shared memory", [&] { return mesh.overSharedMemory(); });
    const auto tcp = printIdleCost(mesh, "tcp", [&] { return mesh.overTcp(); });
}

void printBags() {
    std::printf("\n%-20s %9s %9s\n", "bag (ns an item)", "encode", "decode");
    for (int items = 10; items <= 100'000; items *= 10) {
        const auto [encode, decode] = measureBag(items);
        std::printf("%6d %-13s %9.1f %9.1f\n", items, "items", encode.median * 1000 / items,
                    decode.median * 1000 / items);
    }
}

void printTables(const Keys& keys) {
    for (const std::wstring_view package : {L"NONE", L"SSPI"}) {
        std::printf("\n== Package %ls ==\n", package.data());
        Mesh mesh{package.data()};
        printRoundTrips(mesh, keys, package == L"NONE");
        if (!keys.empty()) return;
        printIdleCosts(mesh);
        printThroughput(mesh);
    }
    printBags();
}

void run(Keys words) {
    const bool json = words.erase("--json");
    for (const std::string& word : words) {
        require(std::ranges::count(kRoundTrips, word, &RoundTrip::key), "an argument is neither --json nor a key");
    }
    json ? printRatiosAsJson(words) : printTables(words);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) try {
    if (const auto exitCode = support::playRequestedRole()) return *exitCode;
    _setmode(_fileno(stdout), _O_BINARY);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    bench::run({argv + 1, argv + argc});
    return 0;
} catch (const std::exception& failure) {
    std::fprintf(stderr, "bench: %s\n", failure.what());
    return 1;
}
