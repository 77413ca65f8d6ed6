/*
 * Stamps blocks from an allocator with a byte for their owner, passes them between threads and
 * checks the stamp before release, so that overlapping or reused memory shows as damage. The count
 * of bytes in use is read before the work and has to be the same after it, which catches lost
 * blocks. Threads are joined before such totals are compared, as a running one could still hold
 * blocks.
 */
#include "libs/common/runtime/small_blocks.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace CORE {
namespace {

using small_blocks::kLargest;

/// A block that says who owns it in every byte, so that one given out twice, or written after it is freed, shows.
struct Stamped {
    uint8_t* block;
    size_t size;
    uint8_t owner;

    bool intact() const {
        return std::all_of(block, block + size, [&](uint8_t byte) { return byte == owner; });
    }
};

Stamped stamped(size_t size, uint8_t owner) {
    auto* const block = static_cast<uint8_t*>(small_blocks::allocate(size));
    std::memset(block, owner, size);
    return {block, size, owner};
}

TEST(SmallBlocks, BlocksMadeOnSomeThreadsAndFreedOnOthersAreNeverGivenOutTwice) {
    // As readers hand messages to workers: producers keep a few of their blocks a while and pass the rest on.
    constexpr int kProducers = 6;
    constexpr int kBlocksEach = 6000;
    const size_t before = small_blocks::bytesInUse();
    std::mutex lock;
    std::deque<Stamped> passed;
    // Lowered only under the lock, so a consumer that holds the lock and sees 0 with an empty
    // queue knows that no more blocks will come.
    std::atomic<int> producing{kProducers};
    std::atomic<int> damaged{0};
    {
        // Declared in an inner scope because the destructors of the threads join them, which must
        // happen before the totals below are read.
        std::vector<std::jthread> threads;
        for (int producer = 0; producer < kProducers; ++producer) {
            threads.emplace_back([&, producer] {
                std::deque<Stamped> own;
                for (int round = 0; round < kBlocksEach; ++round) {
                    // Sizes lie between 1 and kLargest + 200, so small and large requests can mix.
                    // Producer 1 asks for 1 + 74 + 101 = 176 bytes in round 2.
                    const size_t size = 1 + (round * 37 + producer * 101) % (kLargest + 200);
                    own.push_back(stamped(size, static_cast<uint8_t>(1 + producer)));
                    // From its 20th block on, a producer passes on its oldest for each new one and
                    // so keeps 19 alive.
                    if (own.size() < 20) continue;
                    damaged += !own.front().intact();
                    const std::lock_guard guard{lock};
                    passed.push_back(own.front());
                    own.pop_front();
                }
                // The last 19 blocks are passed on and the count lowered in one hold of the lock;
                // lowering it earlier could let the consumers leave too soon.
                const std::lock_guard guard{lock};
                passed.insert(passed.end(), own.begin(), own.end());
                --producing;
            });
        }
        for (int consumer = 0; consumer < kProducers; ++consumer) {
            threads.emplace_back([&] {
                for (bool more = true; more;) {
                    std::unique_lock guard{lock};
                    // This turns false only with an empty queue, so the continue below then ends
                    // the loop. After the last block is taken, one more look is needed.
                    more = producing > 0 || !passed.empty();
                    if (passed.empty()) continue;
                    const Stamped taken = passed.front();
                    passed.pop_front();
                    // Checking and releasing happen outside the lock so that releases on several
                    // threads can overlap.
                    guard.unlock();
                    damaged += !taken.intact();
                    small_blocks::release(taken.block);
                }
            });
        }
    }
    EXPECT_EQ(damaged, 0);
    EXPECT_EQ(small_blocks::bytesInUse(), before);
}

TEST(SmallBlocks, EverySizeIsAlignedAndRoomyAndComesBackAfterTheThreadEnds) {
    const size_t before = small_blocks::bytesInUse();
    std::vector<Stamped> blocks;
    std::jthread{[&] {
        for (size_t size = 1; size <= kLargest + 1; ++size) blocks.push_back(stamped(size, static_cast<uint8_t>(size)));
    }}.join();
    // The sizes 1 to kLargest add up to kLargest * (kLargest + 1) / 2, so the bound holds even if
    // no size is rounded up.
    EXPECT_GE(small_blocks::bytesInUse(), before + kLargest * kLargest / 2);
    for (const Stamped& block : blocks) {
        EXPECT_EQ(reinterpret_cast<uintptr_t>(block.block) % 16, 0u) << block.size;
        EXPECT_TRUE(block.intact()) << block.size;
        small_blocks::release(block.block);
    }
    EXPECT_EQ(small_blocks::bytesInUse(), before);

    // What a thread kept when it ended serves the next one.
    std::set<void*> kept;
    std::jthread{[&] {
        for (int i = 0; i < 8; ++i) kept.insert(small_blocks::allocate(48));
        for (void* block : kept) small_blocks::release(block);
    }}.join();
    std::jthread{[&] {
        void* const block = small_blocks::allocate(48);
        EXPECT_TRUE(kept.contains(block));
        small_blocks::release(block);
    }}.join();
}

TEST(SmallBlocks, TheHeapsBlocksAndLargeOnesPassThrough) {
    small_blocks::release(nullptr);
    small_blocks::release(std::malloc(100));
    const size_t before = small_blocks::bytesInUse();
    void* const large = small_blocks::allocate(kLargest + 1);
    // _msize answers for blocks of the C heap, and the exact size shows that the request went
    // there unrounded.
    EXPECT_EQ(_msize(large), kLargest + 1);
    EXPECT_EQ(small_blocks::bytesInUse(), before);
    small_blocks::release(large);
}

}  // namespace
}  // namespace CORE
