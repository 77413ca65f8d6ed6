// The front end before the C runtime's heap, in a host of the library: blocks pass between modules and threads as
// blocks of `malloc`. Wine's check of the heap, under which the tests run, has the front end stand aside, so the cases
// run in a child without it.
#include <gmock/gmock.h>
#include <relaymesh/corestring.h>

#include <malloc.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "tests/support/process_usage.h"
#include "tests/wine/heap_front/heap_front.h"

namespace {

using heap_front::bytesInUse;

constexpr size_t kLargest = 1024;

/// A block of a size class holds at least what was asked, in steps of 16 bytes; the heap's holds exactly that.
bool isFrontBlock(void* block, size_t size) {
    return _msize(block) == (std::max<size_t>(size, 32) + 15) / 16 * 16;
}

void fill(void* block, size_t size, uint8_t seed) {
    for (size_t i = 0; i < size; ++i) static_cast<uint8_t*>(block)[i] = static_cast<uint8_t>(seed + i);
}

/// Threads of the system's own, which end before this returns: the C++ library's threads keep records of their own,
/// which would count.
void onThreads(int count, const std::function<void(int)>& work) {
    struct Start {
        const std::function<void(int)>* work;
        int index;
    };
    std::vector<Start> starts(count);
    std::vector<HANDLE> threads;
    for (int index = 0; index < count; ++index) {
        starts[index] = {&work, index};
        threads.push_back(CreateThread(
            nullptr, 0,
            [](void* start) -> DWORD {
                const auto* const own = static_cast<Start*>(start);
                (*own->work)(own->index);
                return 0;
            },
            &starts[index], 0, nullptr));
    }
    WaitForMultipleObjects(count, threads.data(), TRUE, INFINITE);
    for (const HANDLE thread : threads) CloseHandle(thread);
}

bool holds(const void* block, size_t size, uint8_t seed) {
    for (size_t i = 0; i < size; ++i) {
        if (static_cast<const uint8_t*>(block)[i] != static_cast<uint8_t>(seed + i)) return false;
    }
    return true;
}

TEST_ROLE(functions) {
    HEAP_EXPECT(heap_front::isOn());
    const size_t before = bytesInUse();

    void* const small = std::malloc(100);
    HEAP_EXPECT(isFrontBlock(small, 100));
    HEAP_EXPECT(bytesInUse() == before + 112);
    fill(small, 100, 1);

    // realloc across the border and back keeps the contents; the large block is the heap's.
    void* const large = std::realloc(small, 3000);
    HEAP_EXPECT(large && _msize(large) == 3000 && holds(large, 100, 1));
    HEAP_EXPECT(bytesInUse() == before);
    fill(large, 3000, 2);
    void* const again = std::realloc(large, 500);
    HEAP_EXPECT(again && isFrontBlock(again, 500) && holds(again, 500, 2));
    HEAP_EXPECT(std::realloc(again, 0) == nullptr);
    HEAP_EXPECT(bytesInUse() == before);

    char* const copy = _strdup("a text of the C runtime's own");
    HEAP_EXPECT(copy && isFrontBlock(copy, 30));
    std::free(copy);

    auto* const zeroes = static_cast<uint8_t*>(std::calloc(10, 20));
    HEAP_EXPECT(zeroes && isFrontBlock(zeroes, 200));
    HEAP_EXPECT(std::all_of(zeroes, zeroes + 200, [](uint8_t byte) { return byte == 0; }));
    auto* const more = static_cast<uint8_t*>(_recalloc(zeroes, 100, 20));
    HEAP_EXPECT(more && _msize(more) == 2000 && std::all_of(more, more + 2000, [](uint8_t byte) { return byte == 0; }));
    std::free(more);

    errno = 0;
    HEAP_EXPECT(std::calloc(SIZE_MAX / 2, 4) == nullptr && errno == ENOMEM);
    errno = 0;
    HEAP_EXPECT(std::malloc(SIZE_MAX - 4096) == nullptr && errno == ENOMEM);

    void* const grown = std::malloc(40);
    HEAP_EXPECT(_expand(grown, 48) == grown && _expand(grown, 49) == nullptr);
    std::free(grown);

    void* const aligned = _aligned_malloc(200, 64);
    HEAP_EXPECT(aligned && reinterpret_cast<uintptr_t>(aligned) % 64 == 0);
    fill(aligned, 200, 3);
    void* const alignedLarger = _aligned_realloc(aligned, 4000, 64);
    HEAP_EXPECT(alignedLarger && reinterpret_cast<uintptr_t>(alignedLarger) % 64 == 0 && holds(alignedLarger, 200, 3));
    _aligned_free(alignedLarger);

    HEAP_EXPECT(bytesInUse() == before);
    HEAP_EXPECT(_heapchk() == _HEAPOK);
    return 0;
}

/// The measures of memory of the tests and benchmarks count what the front end has given out, which no heap holds.
TEST_ROLE(counted) {
    HEAP_EXPECT(heap_front::isOn());
    constexpr size_t kBlocks = 200;
    constexpr size_t kSize = 496;
    std::vector<void*> held(kBlocks);
    const size_t before = support::processUsage().heapBytes;
    for (void*& block : held) block = std::malloc(kSize);
    const size_t during = support::processUsage().heapBytes;
    for (void* block : held) std::free(block);
    HEAP_EXPECT(during >= before + kBlocks * kSize && during <= before + kBlocks * kSize + (16 << 10));
    return 0;
}

/// A text's buffer is a block of `malloc`, whichever module made it.
TEST_ROLE(betweenModules) {
    HEAP_EXPECT(heap_front::isOn());
    const size_t before = bytesInUse();
    using Buffer = CORE::_corestringBuf;

    // Made here, freed inside the library.
    constexpr size_t kCapacity = 10;
    auto* const buffer = static_cast<Buffer*>(std::malloc(sizeof(Buffer) + kCapacity + 1 + sizeof(uint32_t)));
    HEAP_EXPECT(isFrontBlock(buffer, sizeof(Buffer) + kCapacity + 1 + sizeof(uint32_t)));
    *buffer = {.length = 5,
               .capacity = kCapacity,
               .refCount = 1,
               .headGuard = Buffer::kHeadGuard,
               .flagsGuard = Buffer::kFlagsGuard,
               .byteLength = 5};
    char* const text = reinterpret_cast<char*>(buffer + 1);
    std::memcpy(text, "hello", 6);
    std::memcpy(text + kCapacity + 1, &Buffer::kTailGuard, sizeof Buffer::kTailGuard);
    {
        CORE::mstr made;
        std::memcpy(static_cast<void*>(&made), &text, sizeof text);
        HEAP_EXPECT(made == "hello");
        made.clear();
    }
    HEAP_EXPECT(bytesInUse() == before);

    // Made inside the library, freed here.
    CORE::mstr inside{"a text that the library made"};
    char* const its = &inside.begin()[0];
    void* const block = reinterpret_cast<Buffer*>(its) - 1;
    HEAP_EXPECT(isFrontBlock(block, sizeof(Buffer) + inside.capacity() + 1 + sizeof(uint32_t)));
    std::free(block);
    std::memset(static_cast<void*>(&inside), 0, sizeof inside);
    HEAP_EXPECT(bytesInUse() == before);

    // Grown inside the library past the border, from a block made here.
    CORE::mstr growing{"short"};
    growing.append(std::string(2 * kLargest, 'x').c_str());
    HEAP_EXPECT(growing.length() == 5 + 2 * kLargest);
    HEAP_EXPECT(_heapchk() == _HEAPOK);
    return 0;
}

/// Each thread stamps the blocks that it holds and hands half of them to the next one, which checks the stamps
/// before it frees them: two holders of one block would spoil a stamp.
TEST_ROLE(threadsTrade) {
    HEAP_EXPECT(heap_front::isOn());
    constexpr int kThreads = 8;
    constexpr int kRounds = 400;
    constexpr int kBlocks = 64;
    struct Block {
        void* at;
        size_t size;
        uint8_t seed;
    };
    struct Mailbox {
        std::mutex lock;
        std::vector<Block> blocks;
    };
    const size_t before = bytesInUse();
    std::atomic<int> spoiled{0};
    {
        std::array<Mailbox, kThreads> boxes;

        const auto check = [&](const Block& block) {
            if (!holds(block.at, block.size, block.seed)) spoiled.fetch_add(1);
            std::free(block.at);
        };
        onThreads(kThreads, [&](int thread) {
            uint32_t random = thread + 1;
            for (int round = 0; round < kRounds; ++round) {
                std::vector<Block> mine;
                for (int i = 0; i < kBlocks; ++i) {
                    random = random * 1'103'515'245 + 12'345;
                    const size_t size = 1 + (random >> 8) % kLargest;
                    const auto seed = static_cast<uint8_t>(random >> 24);
                    void* const at = std::malloc(size);
                    fill(at, size, seed);
                    mine.push_back({at, size, seed});
                }
                std::vector<Block> given;
                {
                    const std::lock_guard hold{boxes[thread].lock};
                    given.swap(boxes[thread].blocks);
                }
                for (const Block& block : given) check(block);
                {
                    const std::lock_guard hold{boxes[(thread + 1) % kThreads].lock};
                    auto& next = boxes[(thread + 1) % kThreads].blocks;
                    next.insert(next.end(), mine.begin() + kBlocks / 2, mine.end());
                }
                for (int i = 0; i < kBlocks / 2; ++i) check(mine[i]);
            }
        });
        for (Mailbox& box : boxes) {
            for (const Block& block : box.blocks) check(block);
        }
    }
    HEAP_EXPECT(spoiled == 0);
    HEAP_EXPECT(bytesInUse() == before);
    return 0;
}

/// A thread that ends gives the blocks that it kept to the others, and its blocks may be freed by any thread.
TEST_ROLE(threadEnds) {
    HEAP_EXPECT(heap_front::isOn());
    constexpr size_t kSize = 1000;  // a size that nothing else here uses
    constexpr size_t kBusy = 2000;

    std::vector<void*> freedByIt(kBusy), keptForUs(10), taken(kBusy);
    const size_t before = bytesInUse();
    onThreads(1, [&](int) {
        for (void*& block : freedByIt) block = std::malloc(kSize);
        for (void* block : freedByIt) std::free(block);
        for (void*& block : keptForUs) block = std::malloc(200);
    });
    HEAP_EXPECT(bytesInUse() == before + 10 * 208);
    for (void* block : keptForUs) std::free(block);
    HEAP_EXPECT(bytesInUse() == before);

    // What it kept is among what the next one gets before anything new.
    onThreads(1, [&](int) {
        for (void*& block : taken) block = std::malloc(kSize);
    });
    std::sort(taken.begin(), taken.end());
    HEAP_EXPECT(std::ranges::all_of(
        freedByIt, [&](void* block) { return std::binary_search(taken.begin(), taken.end(), block); }));
    for (void* block : taken) std::free(block);
    HEAP_EXPECT(bytesInUse() == before);
    return 0;
}

TEST(HeapFront, StandsAsideWhileWineChecksTheHeap) {
    EXPECT_FALSE(heap_front::isOn());
    void* const block = std::malloc(100);
    EXPECT_EQ(_msize(block), 100u);
    std::free(block);
}

/// Each role is one case, in a child without Wine's check of the heap.
class HeapFrontCase : public testing::TestWithParam<const char*> {};

TEST_P(HeapFrontCase, Holds) {
    auto child = heap_front::withoutHeapCheck(GetParam());
    EXPECT_EQ(child.wait(), 0u) << child.readLine(0).value_or("");
}

INSTANTIATE_TEST_SUITE_P(HeapFront, HeapFrontCase,
                         testing::Values("functions", "counted", "betweenModules", "threadsTrade", "threadEnds"),
                         [](const auto& info) { return std::string{info.param}; });

}  // namespace
