#include "bench/heap.h"

#include <windows.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "bench/measure.h"

namespace bench {

double measureHeap(int threads) {
    constexpr int kLiveBlocks = 64;
    constexpr auto kDuration = std::chrono::milliseconds{500};
    std::atomic<bool> go{false}, stop{false};
    std::atomic<uint64_t> calls{0};

    const auto churn = [&](uint32_t seed) {
        std::array<void*, kLiveBlocks> blocks{};
        uint64_t done = 0;
        while (!go.load(std::memory_order_acquire)) std::this_thread::yield();
        while (!stop.load(std::memory_order_relaxed)) {
            for (void*& block : blocks) {
                seed = seed * 1'103'515'245 + 12'345;
                std::free(block);
                block = std::malloc(16 + (seed >> 16) % 201);
                require(block != nullptr, "malloc failed");
            }
            done += 2 * kLiveBlocks;
        }
        for (void* block : blocks) std::free(block);
        calls.fetch_add(done);
    };

    std::vector<std::thread> workers;
    for (int thread = 0; thread < threads; ++thread) workers.emplace_back(churn, thread + 1);
    const auto start = Clock::now();
    go.store(true, std::memory_order_release);
    std::this_thread::sleep_for(kDuration);
    stop.store(true);
    for (std::thread& worker : workers) worker.join();
    const std::chrono::duration<double> elapsed = Clock::now() - start;
    return static_cast<double>(calls.load()) / elapsed.count() / 1e6;
}

}  // namespace bench
