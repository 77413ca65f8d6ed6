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
#include "bench/heap.h"
#include "bench/load.h"
#include "libs/common/scope_exit.h"
#include "tests/support/child_process.h"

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
    {"in_process", 1.5, [](const Mesh& m) { return m.inProcess(); }, eventPingPongWithThread},
    {"shared_memory", 4.5, [](const Mesh& m) { return m.overSharedMemory(); }, [] { return eventPingPongWithProcess(); }},
    {"direct", 4.5, [](const Mesh& m) { return m.overDirectChannel(); }, [] { return eventPingPongWithProcess(); }},
    {"tcp", 1.8, [](const Mesh& m) { return m.overTcp(); }, [] { return tcpPingPong(kSmallSize); }},
    {"bulk_shared_memory", 1.3, [](const Mesh& m) { return m.overSharedMemory(kBulkSize); },
                                [] { return eventPingPongWithProcess(kBulkSize); }},
    {"bulk_tcp", 2, [](const Mesh& m) { return m.overTcp(kBulkSize); }, [] { return tcpPingPong(kBulkSize); }},
};
// clang-format on

// clang-format off
constexpr struct {
    Way way;
    const char* key;
} kWays[] = {{Way::sharedMemory, "shared_memory"}, {Way::direct, "direct"}, {Way::tcp, "tcp"}};
// clang-format on

/// With many clients, also spread over several processes as a node manager meets them.
constexpr struct {
    int clients;
    int processes;
} kLayouts[] = {{1, 1}, {8, 1}, {64, 1}, {64, 8}, {256, 1}, {256, 8}};

constexpr char kLoadKey[] = "load";
constexpr char kHeapKey[] = "heap";

void forEachRoundTrip(const Mesh& mesh, const Keys& keys, auto report) {
    for (const RoundTrip& trip : kRoundTrips) {
        if (keys.empty() || keys.contains(trip.key)) report(trip, compare(trip.work(mesh), trip.baseline()));
    }
}

void forEachLoad(const Mesh& mesh, const Keys& keys, auto report) {
    if (!keys.empty() && !keys.contains(kLoadKey)) return;
    for (const auto& [way, key] : kWays) {
        for (const auto& [clients, processes] : kLayouts) {
            report(key, clients, processes, measureLoad(mesh, way, clients, processes));
        }
    }
}

void printAsJson(const Keys& keys) {
    const Mesh mesh{L"NONE"};
    std::string ratios, loads;
    char text[200];
    forEachRoundTrip(mesh, keys, [&](const RoundTrip& trip, const Comparison& result) {
        std::snprintf(text, sizeof text, "\"%s\": %.2f", trip.key, result.ratio());
        ratios.append(ratios.empty() ? "" : ", ").append(text);
    });
    forEachLoad(mesh, keys, [&](const char* way, int clients, int processes, const Load& load) {
        std::snprintf(text, sizeof text,
                      "{\"way\": \"%s\", \"clients\": %d, \"processes\": %d, \"per_second\": %.0f, "
                      "\"median_us\": %.1f, \"p99_us\": %.1f, \"worst_wait\": %.2f, \"each_client_us\": [",
                      way, clients, processes, load.perSecond, load.all.median, load.all.p99, load.worstWait());
        loads.append(loads.empty() ? "" : ", ").append(text);
        for (size_t i = 0; i < load.clients.size(); ++i) {
            std::snprintf(text, sizeof text, "%s[%.1f, %.1f]", i == 0 ? "" : ", ", load.clients[i].median,
                          load.clients[i].p99);
            loads.append(text);
        }
        loads.append("]}");
    });
    std::printf("{\"ratios\": {%s}, \"load\": [%s]}\n", ratios.c_str(), loads.c_str());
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

/// A starved client shows in the column "waits": its 99th percentile, in medians of all round trips. With 64 clients
/// and more, a way must keep nine tenths of its best speed with fewer, and no client may wait ten medians.
void printLoads(const Mesh& mesh, const Keys& keys) {
    constexpr int kManyClients = 64;
    constexpr double kSpeedKept = 0.9;
    constexpr double kLongestWait = 10;
    std::printf("\n%-14s %7s %9s %10s %9s %9s %19s %9s %6s\n", "load", "clients", "processes", "requests/s", "median",
                "p99", "client medians (us)", "worst p99", "waits");
    std::string way;
    std::vector<std::pair<int, double>> fewer;  // of the way so far: clients and requests a second
    forEachLoad(mesh, keys, [&](const char* key, int clients, int processes, const Load& load) {
        if (way != key) {
            fewer.clear();
            way = key;
        }
        double best = 0;
        for (const auto& [count, perSecond] : fewer) best = count < clients ? std::max(best, perSecond) : best;
        fewer.emplace_back(clients, load.perSecond);

        const auto [fastest, slowest] = std::ranges::minmax(load.clients, {}, &Timing::median);
        double worst = 0;
        for (const Timing& client : load.clients) worst = std::max(worst, client.p99);
        std::printf("%-14s %7d %9d %10.0f %9.1f %9.1f %9.1f - %7.1f %9.1f %6.1f%s%s\n", key, clients, processes,
                    load.perSecond, load.all.median, load.all.p99, fastest.median, slowest.median, worst,
                    load.worstWait(), clients >= kManyClients && load.perSecond < kSpeedKept * best ? "  slower" : "",
                    load.worstWait() > kLongestWait ? "  starved" : "");
    });
}

std::vector<Action> openChannels(int count, const std::function<Action()>& open) {
    std::vector<Action> requests(count);
    std::ranges::generate(requests, open);
    return requests;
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

/// The C runtime's heap, in this process, which loads the library.
void printHeap(const Keys& keys) {
    if (!keys.empty() && !keys.contains(kHeapKey)) return;
    std::printf("\n%-20s %9s\n", "malloc and free", "M calls/s");
    for (const int threads : {1, 8, 16, 64}) std::printf("%6d %-13s %9.2f\n", threads, "threads", measureHeap(threads));
}

void printTables(const Keys& keys) {
    printHeap(keys);
    for (const std::wstring_view package : {L"NONE", L"SSPI"}) {
        std::printf("\n== Package %ls ==\n", package.data());
        Mesh mesh{package.data()};
        printRoundTrips(mesh, keys, package == L"NONE");
        if (keys.empty()) printIdleCosts(mesh);
        printLoads(mesh, keys);
    }
    if (keys.empty()) printBags();
}

void run(Keys words) {
    const bool json = words.erase("--json");
    for (const std::string& word : words) {
        require(word == kLoadKey || word == kHeapKey || std::ranges::count(kRoundTrips, word, &RoundTrip::key),
                "an argument is neither --json nor a key");
    }
    json ? printAsJson(words) : printTables(words);
}

}  // namespace
}  // namespace bench

int main(int argc, char** argv) try {
    const CORE::ScopeExit readersEnd{support::awaitOutputReaders};
    if (const auto exitCode = support::playRequestedRole()) return *exitCode;
    _setmode(_fileno(stdout), _O_BINARY);
    std::setvbuf(stdout, nullptr, _IONBF, 0);
    bench::run({argv + 1, argv + argc});
    return 0;
} catch (const std::exception& failure) {
    std::fprintf(stderr, "bench: %s\n", failure.what());
    return 1;
}
