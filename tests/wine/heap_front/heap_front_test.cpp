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
#include <optional>
#include <random>
#include <span>
#include <string>
#include <unordered_set>
#include <vector>

#include "libs/common/unique.h"
#include "tests/support/deadline.h"
#include "tests/support/process_usage.h"
#include "tests/wine/heap_front/heap_front.h"

namespace {

using heap_front::bytesInUse;
using heap_front::kSpanBytes;
using heap_front::spanOf;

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

    struct Alignment {
        size_t alignment, offset;
    };
    for (const auto [alignment, offset] :
         {Alignment{64, 0}, Alignment{4, 0}, Alignment{16, 8}, Alignment{16, 3}, Alignment{64, 40}}) {
        auto* const aligned = static_cast<uint8_t*>(_aligned_offset_malloc(200, alignment, offset));
        HEAP_EXPECT(aligned && reinterpret_cast<uintptr_t>(aligned + offset) % alignment == 0);
        fill(aligned, 200, 3);
        auto* const larger = static_cast<uint8_t*>(_aligned_offset_realloc(aligned, 4000, alignment, offset));
        HEAP_EXPECT(larger && reinterpret_cast<uintptr_t>(larger + offset) % alignment == 0 && holds(larger, 200, 3));
        _aligned_free(larger);
    }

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

/// Has the calling thread keep blocks of each size class, 1 KiB included, in its caches.
void fillCaches() {
    constexpr size_t kEach = 80;  // more than a thread keeps of any size
    std::vector<void*> blocks(kEach);
    for (size_t size = 32; size <= kLargest; size += 16) {
        for (void*& block : blocks) block = std::malloc(size);
        for (void* block : blocks) std::free(block);
    }
}

/// A thread that ends gives the blocks that it kept, of every size, to the others, and its blocks may be freed by any
/// thread.
TEST_ROLE(threadEnds) {
    HEAP_EXPECT(heap_front::isOn());
    std::vector<void*> keptForUs(10);
    _heapmin();
    const size_t before = bytesInUse();
    const size_t committed = heap_front::bytesCommitted();
    onThreads(1, [&](int) {
        fillCaches();
        for (void*& block : keptForUs) block = std::malloc(200);
    });
    HEAP_EXPECT(bytesInUse() == before + 10 * 208);
    for (void* block : keptForUs) std::free(block);
    HEAP_EXPECT(bytesInUse() == before);

    // Nothing of it stays but what the caches of this thread now hold.
    _heapmin();
    HEAP_EXPECT(heap_front::bytesCommitted() <= committed);
    return 0;
}

/// The memory of the blocks goes back once they are all freed, and a span serves another size then: after 16 MiB of
/// each size in turn, freed in the order given, the process commits no more than the caches of this thread and the
/// batches passed between threads may hold on to (four spans of each size) and a few spans kept for the next. After a
/// mix of sizes freed in another order, each block that a cache keeps may keep its span; `_heapmin` gives those back,
/// and then no more is committed than before.
TEST_ROLE(memoryReturns) {
    HEAP_EXPECT(heap_front::isOn());
    constexpr size_t kHeld = 16 << 20;
    constexpr size_t kCachesMayPin = (kLargest / 16) * 4 * (64 << 10) + (1 << 20);
    constexpr size_t kNoise = 256 << 10;
    std::vector<void*> held;
    held.reserve(kHeld / 32);
    _heapmin();
    const size_t before = support::processUsage().committedBytes;

    for (size_t size = 32; size <= kLargest; size += 16) {
        held.resize(kHeld / size);
        for (void*& block : held) block = std::malloc(size);
        for (void* block : held) std::free(block);
    }
    HEAP_EXPECT(support::processUsage().committedBytes <= before + kCachesMayPin);

    uint32_t random = 7;
    const auto next = [&] { return random = random * 1'103'515'245 + 12'345; };
    held.resize(kHeld / 64);
    for (void*& block : held) block = std::malloc(1 + (next() >> 8) % kLargest);
    for (size_t i = held.size() - 1; i > 0; --i) std::swap(held[i], held[next() % (i + 1)]);
    for (void* block : held) std::free(block);

    _heapmin();
    HEAP_EXPECT(support::processUsage().committedBytes <= before + kNoise);
    return 0;
}

/// Fills the block with a byte, all that it holds, and frees it: what its next owner must not see.
void* leaveBehind(size_t size) {
    void* const block = std::malloc(size);
    void* const after = std::malloc(size);
    std::memset(block, 'd', _msize(block));
    std::free(block);
    std::free(after);  // which the thread keeps first, so that the block left behind is the next of the size
    return block;
}

bool zeroes(const void* block, size_t from, size_t to) {
    return std::all_of(static_cast<const uint8_t*>(block) + from, static_cast<const uint8_t*>(block) + to,
                       [](uint8_t byte) { return byte == 0; });
}

/// Blocks that are given as zeros hold nothing of an earlier size or owner, and a block that shrinks much gives the
/// rest back. `_msize` tells the size class, as large as the block is.
TEST_ROLE(zeros) {
    HEAP_EXPECT(heap_front::isOn());
    for (int use = 0; use < 2000; ++use) std::free(std::malloc(64));  // busy: freed blocks come back soon

    void* const calloced = leaveBehind(20);
    HEAP_EXPECT(std::calloc(1, 20) == calloced && _msize(calloced) == 32 && zeroes(calloced, 0, 32));
    std::free(calloced);

    void* const none = leaveBehind(200);
    HEAP_EXPECT(_recalloc(nullptr, 10, 20) == none && zeroes(none, 0, _msize(none)));
    std::free(none);

    // Shrunk and grown again within its size class: what lay past the smaller size is gone.
    auto* const grown = static_cast<uint8_t*>(_recalloc(nullptr, 30, 1));
    std::memset(grown, 'x', _msize(grown));
    HEAP_EXPECT(_recalloc(grown, 18, 1) == grown && _recalloc(grown, 30, 1) == grown);
    HEAP_EXPECT(grown[17] == 'x' && zeroes(grown, 18, 30));
    std::free(grown);

    // The same by `_expand`.
    auto* const expanded = static_cast<uint8_t*>(std::malloc(1000));
    std::memset(expanded, 'x', _msize(expanded));
    HEAP_EXPECT(_expand(expanded, 500) == expanded && _expand(expanded, 1000) == expanded);
    HEAP_EXPECT(expanded[499] == 'x' && zeroes(expanded, 500, 1000));
    std::free(expanded);

    // Asked for with fewer bytes than the words of a free block, then grown to all that its size class holds.
    for (const size_t size : {1, 8, 15}) {
        void* const earlier = leaveBehind(32);
        auto* const few = static_cast<uint8_t*>(std::malloc(size));
        HEAP_EXPECT(few == earlier);
        std::memset(few, 'f', size);
        HEAP_EXPECT(_recalloc(few, 32, 1) == few && few[size - 1] == 'f' && zeroes(few, size, 32));
        std::free(few);
    }

    // Moved from the heap into a block of an earlier owner, then grown to all that its size class holds.
    void* const earlier = leaveBehind(1000);
    void* moved = _recalloc(std::calloc(2000, 1), 1000, 1);
    HEAP_EXPECT(moved == earlier && zeroes(moved, 0, 1000));
    HEAP_EXPECT((moved = _recalloc(moved, 1008, 1)) == earlier && zeroes(moved, 0, 1008));
    std::free(moved);

    // Much smaller: into the smaller size class.
    const size_t before = bytesInUse();
    void* const large = std::malloc(1000);
    fill(large, 1000, 5);
    void* const shrunk = std::realloc(large, 40);
    HEAP_EXPECT(shrunk && _msize(shrunk) == 48 && holds(shrunk, 40, 5) && bytesInUse() == before + 48);
    std::free(shrunk);
    return 0;
}

/// A block freed twice, or an address inside one, is refused as the heap refuses it: nothing changes, the last error
/// says ERROR_INVALID_PARAMETER, and `errno` stays. So no block comes to two owners. The same on a thread that keeps
/// no blocks of its own yet, and on one that does; and for a block of the heap, which shows what the heap does.
void refusesWhatIsNoBlock(size_t size, std::vector<std::string>& failures) {
    const auto expect = [&](bool holds, const char* what) {
        if (!holds) failures.push_back(std::string{what} + " for " + std::to_string(size) + " bytes");
    };
    void* const freed = std::malloc(size);
    std::free(freed);
    errno = 0;
    SetLastError(0);
    std::free(freed);
    expect(GetLastError() == ERROR_INVALID_PARAMETER && errno == 0, "a second free is not refused");
    void* const first = std::malloc(size);
    void* const second = std::malloc(size);
    expect(first != second, "two owners of one block");

    SetLastError(0);
    std::free(static_cast<char*>(first) + 16);
    expect(GetLastError() == ERROR_INVALID_PARAMETER, "an address inside a block is not refused");
    fill(first, size, 9);
    fill(second, size, 10);
    expect(holds(first, size, 9) && holds(second, size, 10), "a block is spoiled");
    std::free(first);
    std::free(second);
}

TEST_ROLE(doubleFree) {
    HEAP_EXPECT(heap_front::isOn());
    std::vector<std::string> failures;
    for (const size_t size : {size_t{100}, kLargest, size_t{5000}}) {
        onThreads(1, [&](int) { refusesWhatIsNoBlock(size, failures); });
        for (int use = 0; use < 2000; ++use) std::free(std::malloc(size));
        refusesWhatIsNoBlock(size, failures);
    }
    for (const std::string& failure : failures) support::tellParent(failure);
    HEAP_EXPECT(failures.empty());
    HEAP_EXPECT(_heapchk() == _HEAPOK);
    return 0;
}

/// Faults at addresses of the span watched, of any thread: reads of memory that is not committed, which the front end
/// lets pass unharmed.
constinit uintptr_t g_watchedSpan = 0;
constinit std::atomic<int> g_faultsInSpan{0};

LONG WINAPI countFaultsInSpan(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2 &&
        spanOf(reinterpret_cast<const void*>(record.ExceptionInformation[1])) == g_watchedSpan)
        g_faultsInSpan.fetch_add(1);
    return EXCEPTION_CONTINUE_SEARCH;
}

/// The front end's own addresses that are no block given out, although its spans hold them: each is refused by every
/// function, and none is read where its span is not committed. Nothing may be made between the address and the calls,
/// since a span that serves no size may serve any as soon as a block is asked for.
struct SpanAddress {
    const char* what;
    void* (*make)();
};

// clang-format off
constexpr SpanAddress kSpanAddresses[] = {
    {"an address in the part of a span never yet carved", [] {
        void* const kept = std::malloc(kLargest);  // the span's first blocks, a few of its 64
        return reinterpret_cast<void*>(spanOf(kept) + kSpanBytes - kLargest);
    }},
    {"the first block of a span past those carved", [] {
        // The first take of a size is of four blocks, carved from the start of a span that served no size; the
        // thread keeps the first of its list and gives out the second.
        constexpr size_t kFirstTake = 4;
        constexpr size_t kSize = kLargest - 32;  // of no other case
        void* const given = std::malloc(kSize);
        const uintptr_t span = spanOf(given);
        return reinterpret_cast<uintptr_t>(given) == span + kSize ? reinterpret_cast<void*>(span + kFirstTake * kSize)
                                                                  : nullptr;
    }},
    {"a block freed before _heapmin decommitted its span", [] {
        void* const freed = std::malloc(kLargest - 16);  // of a span that serves no other block
        std::free(freed);
        _heapmin();
        MEMORY_BASIC_INFORMATION memory{};
        VirtualQuery(freed, &memory, sizeof memory);
        return memory.State == MEM_RESERVE ? freed : nullptr;
    }},
};
// clang-format on

TEST_ROLE(spanAddresses) {
    HEAP_EXPECT(heap_front::isOn());
    HEAP_EXPECT(AddVectoredExceptionHandler(TRUE, countFaultsInSpan));
    for (const SpanAddress& address : kSpanAddresses) {
        void* const noBlock = address.make();
        HEAP_EXPECT(noBlock);
        g_watchedSpan = spanOf(noBlock);
        std::array<DWORD, 4> errors{};
        SetLastError(0);
        std::free(noBlock);
        errors[0] = GetLastError();
        const bool sizeRefused = _msize(noBlock) == SIZE_MAX;
        errors[1] = GetLastError();
        const bool expandRefused = _expand(noBlock, 16) == nullptr;
        errors[2] = GetLastError();
        const bool reallocRefused = std::realloc(noBlock, 200) == nullptr;
        errors[3] = GetLastError();
        if (!sizeRefused || !expandRefused || !reallocRefused || g_faultsInSpan != 0 ||
            std::any_of(errors.begin(), errors.end(), [](DWORD error) { return error != ERROR_INVALID_PARAMETER; })) {
            support::tellParent(std::string{address.what} + " is taken for a block, or read");
            return 1;
        }
    }
    return 0;
}

/// A block in use may hold anything, such as its own address where a free block holds its mark, as the head of an
/// empty list does: it is freed as any other.
struct OwnWords {
    const char* what;
    void (*write)(uintptr_t* block);
};

// clang-format off
constexpr OwnWords kOwnWords[] = {
    {"its own address in its second word", [](uintptr_t* block) { block[1] = reinterpret_cast<uintptr_t>(block); }},
    {"its own address in both words", [](uintptr_t* block) {
        block[0] = block[1] = reinterpret_cast<uintptr_t>(block);
    }},
};
// clang-format on

TEST_ROLE(ownAddress) {
    HEAP_EXPECT(heap_front::isOn());
    constexpr size_t kSize = 100;
    for (const OwnWords& words : kOwnWords) {
        auto* const block = static_cast<uintptr_t*>(std::malloc(kSize));
        words.write(block);
        const size_t before = bytesInUse();
        SetLastError(0);
        const bool sized = _msize(block) == 112;
        std::free(block);
        if (!sized || GetLastError() != 0 || bytesInUse() != before - 112) {
            support::tellParent(std::string{"a block with "} + words.what + " is taken for a free one");
            return 1;
        }
    }
    return 0;
}

/// Starts threads one after another, and ends each with `TerminateThread` once it is ready, the caches filled or not.
void killThreads(int count, bool busy) {
    const CORE::UniqueHandle never{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    struct Start {
        bool busy;
        HANDLE ready, never;
    };
    for (int thread = 0; thread < count; ++thread) {
        const CORE::UniqueHandle ready{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        Start start{busy, ready.get(), never.get()};
        const CORE::UniqueHandle killed{CreateThread(
            nullptr, 0,
            [](void* start) -> DWORD {
                const Start& own = *static_cast<Start*>(start);
                if (own.busy) fillCaches();
                SetEvent(own.ready);
                WaitForSingleObject(own.never, INFINITE);
                return 0;
            },
            &start, 0, nullptr)};
        WaitForSingleObject(ready.get(), support::kDeadlineMs);
        TerminateThread(killed.get(), 1);
        WaitForSingleObject(killed.get(), INFINITE);
    }
}

/// A thread ended by `TerminateThread` is told of to nobody; the record and the caches that it left are taken back
/// once other threads make records of their own. Wine keeps some memory of each such thread for itself, which threads
/// killed before they used the front end show.
TEST_ROLE(killedThreads) {
    HEAP_EXPECT(heap_front::isOn());
    constexpr int kThreads = 16;
    constexpr size_t kNoise = 2 << 10;
    _heapmin();
    const size_t committed = heap_front::bytesCommitted();
    const size_t atFirst = support::processUsage().heapBytes;
    killThreads(kThreads, false);
    const size_t wineKeeps = support::processUsage().heapBytes - atFirst;

    const size_t before = support::processUsage().heapBytes;
    killThreads(kThreads, true);
    for (int thread = 0; thread < kThreads; ++thread) onThreads(1, [](int) { fillCaches(); });
    _heapmin();
    HEAP_EXPECT(support::processUsage().heapBytes <= before + wineKeeps + kNoise);
    HEAP_EXPECT(heap_front::bytesCommitted() <= committed);
    return 0;
}

struct FiberWork {
    void* back = nullptr;  ///< the fiber to switch to when it pauses
    std::vector<void*> kept;
};

/// Busy: its thread keeps blocks of its own from here on. It pauses twice, the second time on whichever thread it has
/// moved to, and is deleted there.
void WINAPI busyFiber(void* work) {
    auto& own = *static_cast<FiberWork*>(work);
    fillCaches();
    for (size_t size = 16; size <= kLargest; size += 16) {
        own.kept.push_back(std::malloc(size));
        fill(own.kept.back(), size, static_cast<uint8_t>(size));
    }
    SwitchToFiber(own.back);
    fillCaches();
    SwitchToFiber(own.back);
}

/// The calling thread trades blocks with itself after its fiber is gone; two holders of one block spoil a stamp.
bool tradesSoundly(const FiberWork& work) {
    bool sound = true;
    size_t size = 16;
    for (void* block : work.kept) {
        sound &= holds(block, size, static_cast<uint8_t>(size));
        std::free(block);
        size += 16;
    }
    std::vector<void*> blocks(64);
    for (int round = 0; round < 200; ++round) {
        for (size_t i = 0; i < blocks.size(); ++i) {
            blocks[i] = std::malloc(16 * (i + 1));
            fill(blocks[i], 16 * (i + 1), static_cast<uint8_t>(round + i));
        }
        for (size_t i = 0; i < blocks.size(); ++i) {
            sound &= holds(blocks[i], 16 * (i + 1), static_cast<uint8_t>(round + i));
            std::free(blocks[i]);
        }
    }
    return sound;
}

/// A thread's caches are its own to its end, whichever fiber made them and wherever that fiber ends: deleted by
/// another thread while paused, or moved to another thread and deleted there.
TEST_ROLE(fibers) {
    HEAP_EXPECT(heap_front::isOn());
    std::atomic<int> sound{0};
    onThreads(1, [&](int) {
        FiberWork work{.back = ConvertThreadToFiber(nullptr)};
        void* const fiber = CreateFiber(0, busyFiber, &work);
        SwitchToFiber(fiber);
        onThreads(1, [&](int) { DeleteFiber(fiber); });
        sound += tradesSoundly(work);
        ConvertFiberToThread();
    });
    onThreads(1, [&](int) {
        FiberWork work{.back = ConvertThreadToFiber(nullptr)};
        void* const fiber = CreateFiber(0, busyFiber, &work);
        SwitchToFiber(fiber);
        void* const home = work.back;
        onThreads(1, [&](int) {
            work.back = ConvertThreadToFiber(nullptr);
            SwitchToFiber(fiber);
            DeleteFiber(fiber);
            ConvertFiberToThread();
        });
        work.back = home;
        sound += tradesSoundly(work);
        ConvertFiberToThread();
    });
    HEAP_EXPECT(sound == 2);
    return 0;
}

/// Another copy of the module, from another folder, finds the functions leading to the first and stands aside, with
/// a line that says so; the first one's blocks stay its own.
TEST_ROLE(secondCopy) {
    const HMODULE first = GetModuleHandleW(L"relaymesh_heap.dll");
    HEAP_EXPECT(heap_front::isOn(first));
    void* const early = std::malloc(100);
    const std::wstring copy = support::makeTempFolder() + L"\\relaymesh_heap.dll";
    HEAP_EXPECT(CopyFileW(support::besideProgram(L"relaymesh_heap.dll").c_str(), copy.c_str(), FALSE));
    HMODULE second = nullptr;
    const std::string said = heap_front::standardErrorDuring([&] { second = LoadLibraryW(copy.c_str()); });
    HEAP_EXPECT(second && second != first);
    HEAP_EXPECT(!heap_front::isOn(second) && heap_front::isOn(first));
    HEAP_EXPECT(said.find("stands aside") != std::string::npos && said.find("another front end") != std::string::npos);
    HEAP_EXPECT(_msize(early) == 112);
    std::free(early);
    void* const later = std::malloc(100);
    HEAP_EXPECT(isFrontBlock(later, 100));
    std::free(later);
    return 0;
}

/// How one thread is led, an instruction at a time, through the front end's part of its end, and ended for good at
/// the `endAt`-th place where it has just let go of a lock and holds none: there `TerminateThread` may end a thread.
struct Stepping {
    DWORD thread = 0;
    uint8_t* entry = nullptr;  ///< of the front end's module, which the loader calls at each thread's end
    uint8_t entryByte = 0;
    DWORD64 acquire = 0, release = 0;  ///< of the system's locks that the front end takes
    DWORD64 leaving = 0, returnTo = 0;
    int held = 0, places = 0, endAt = 0;
    bool ended = false;
};
constinit Stepping g_stepping;

constexpr uint8_t kBreakpoint = 0xCC;
constexpr DWORD kTrapFlag = 0x100;

void writeCode(uint8_t* at, uint8_t byte) {
    DWORD protection;
    VirtualProtect(at, 1, PAGE_EXECUTE_READWRITE, &protection);
    *at = byte;
    VirtualProtect(at, 1, protection, &protection);
    FlushInstructionCache(GetCurrentProcess(), at, 1);
}

LONG WINAPI stepThroughTheEnd(EXCEPTION_POINTERS* exception) {
    Stepping& stepping = g_stepping;
    if (GetCurrentThreadId() != stepping.thread) return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT& context = *exception->ContextRecord;
    const DWORD code = exception->ExceptionRecord->ExceptionCode;
    if (code == EXCEPTION_BREAKPOINT && exception->ExceptionRecord->ExceptionAddress == stepping.entry) {
        writeCode(stepping.entry, stepping.entryByte);
        context.Rip = reinterpret_cast<DWORD64>(stepping.entry);
        stepping.leaving = *reinterpret_cast<const DWORD64*>(context.Rsp);
    } else if (code == EXCEPTION_SINGLE_STEP) {
        const DWORD64 at = context.Rip;
        if (at == stepping.leaving) return EXCEPTION_CONTINUE_EXECUTION;
        if (at == stepping.acquire) {
            ++stepping.held;
        } else if (at == stepping.release) {
            --stepping.held;
            stepping.returnTo = *reinterpret_cast<const DWORD64*>(context.Rsp);
        } else if (at == stepping.returnTo && stepping.held == 0 && ++stepping.places == stepping.endAt) {
            stepping.ended = true;
            TerminateThread(GetCurrentThread(), 1);
        }
    } else {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    context.EFlags |= kTrapFlag;
    return EXCEPTION_CONTINUE_EXECUTION;
}

/// An instruction at a time, a thread's end takes seconds: here about 4, 8 and 11 s to the places where the test ends
/// it, and several times that on a busy machine.
constexpr DWORD kSteppingDeadlineMs = 120'000;

DWORD64 systemFunction(const char* name) {
    return reinterpret_cast<DWORD64>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name));
}

/// Where the front end's thread end begins and which of the system's locks it takes, for `stepThroughTheEnd`.
void prepareStepping(int endAt) {
    auto* const front = reinterpret_cast<uint8_t*>(GetModuleHandleW(L"relaymesh_heap.dll"));
    const auto* const headers =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(front + reinterpret_cast<const IMAGE_DOS_HEADER*>(front)->e_lfanew);
    g_stepping = {.entry = front + headers->OptionalHeader.AddressOfEntryPoint,
                  .acquire = systemFunction("RtlAcquireSRWLockExclusive"),
                  .release = systemFunction("RtlReleaseSRWLockExclusive"),
                  .endAt = endAt};
    g_stepping.entryByte = *g_stepping.entry;
}

/// What went wrong if one block of a size comes twice among many taken at once; empty when none did.
std::string aBlockTakenTwice() {
    std::vector<void*> taken(4096);
    for (size_t size = 32; size <= kLargest; size += 16) {
        for (void*& block : taken) block = std::malloc(size);
        std::sort(taken.begin(), taken.end());
        const bool twice = std::adjacent_find(taken.begin(), taken.end()) != taken.end();
        for (void* block : taken) std::free(block);
        if (twice) return "a block of " + std::to_string(size) + " bytes came twice";
    }
    return {};
}

/// A thread ended by `TerminateThread` anywhere in its end, between the sizes whose blocks it gives to the others:
/// what it gave goes to them once, never a second time when its caches are taken back, so no block comes to two
/// owners. Such a thread leaves the loader's lock held, so no thread can begin or end after it, and the process ends
/// itself: threads that began before take its caches back, and then thousands of blocks of each size are taken and
/// checked. The places are between sizes whose blocks went back to spans that stay with their size.
TEST_ROLE(endedInItsEnd) {
    HEAP_EXPECT(heap_front::isOn() && args.size() == 1);
    prepareStepping(std::stoi(args[0]));
    HEAP_EXPECT(AddVectoredExceptionHandler(TRUE, stepThroughTheEnd));

    constexpr int kTakingBack = 8;
    struct Start {
        support::Signal begun, go, done;
    };
    std::array<Start, kTakingBack + 1> starts;
    const auto start = [](Start& start, DWORD (*work)(void*), DWORD* id = nullptr) {
        return CORE::UniqueHandle{CreateThread(nullptr, 0, work, &start, 0, id)};
    };
    std::vector<CORE::UniqueHandle> takingBack;
    for (Start& own : std::span{starts}.first(kTakingBack)) {
        takingBack.push_back(start(own, [](void* start) -> DWORD {
            auto& own = *static_cast<Start*>(start);
            own.begun.set();  // its start, which takes the loader's lock, is over
            if (!own.go.wait()) return 1;
            std::free(std::malloc(32));  // its first block: its record, which takes back caches of threads gone
            own.done.set();
            return 0;
        }));
    }
    Start& ends = starts[kTakingBack];
    const CORE::UniqueHandle ending = start(
        ends,
        [](void* start) -> DWORD {
            auto& own = *static_cast<Start*>(start);
            for (size_t size = 32; size <= kLargest; size += 16) std::free(std::malloc(size));
            own.done.set();
            return own.go.wait() ? 0 : 1;
        },
        &g_stepping.thread);
    HEAP_EXPECT(ends.done.wait());
    for (Start& own : std::span{starts}.first(kTakingBack)) HEAP_EXPECT(own.begun.wait());
    writeCode(g_stepping.entry, kBreakpoint);
    ends.go.set();
    HEAP_EXPECT(WaitForSingleObject(ending.get(), kSteppingDeadlineMs) == WAIT_OBJECT_0);

    std::string failure;
    if (!g_stepping.ended || *g_stepping.entry != g_stepping.entryByte) failure = "the thread was not ended in its end";
    for (Start& own : std::span{starts}.first(kTakingBack)) {
        own.go.set();
        if (!own.done.wait()) failure = "a thread could not take back caches";
    }
    if (failure.empty()) failure = aBlockTakenTwice();
    if (!failure.empty()) support::tellParent(failure);
    TerminateProcess(GetCurrentProcess(), failure.empty() ? 0 : 1);
    return 1;
}

TEST(HeapFront, AThreadEndedInItsEndGivesNoBlockTwice) {
    for (const wchar_t* place : {L"21", L"42", L"62"}) {
        auto child = heap_front::withoutHeapCheck("endedInItsEnd", {place});
        EXPECT_EQ(child.wait(kSteppingDeadlineMs + support::kDeadlineMs), 0u)
            << support::narrow(place) << ": " << child.readLine(0).value_or("");
    }
}

/// A change of a thread's list of a size that moves its places, as `malloc` and `free` make them: a thread ended in
/// the middle of it may leave a block in two places, which the taking back of its lists must see. Of blocks of 1 KiB,
/// four to a batch.
struct ListChange {
    const wchar_t* what;
    size_t listed;  ///< blocks freed into the list before the change
    bool frees;     ///< the change is the free of one more, else a malloc
};

constexpr ListChange kListChanges[] = {
    // It moves the top down over the block that it takes: ended in between, the top stands twice, once right above.
    {L"a malloc, which moves the top down", 3, false},
    // The list full, it passes the oldest four on and moves the newest four down over them: ended in the copy, a block
    // stands twice, four places apart.
    {L"a free, which moves the newest down over those that it passes on", 7, true},
};

/// An instruction that a thread stepped through a change comes to, and whether it holds no lock there.
struct Step {
    DWORD64 at;
    bool holdsNoLock;
};

/// The code of a module that a change runs in, where a thread may be ended.
struct Code {
    uintptr_t from = 0, to = 0;

    constexpr Code() = default;
    explicit Code(const wchar_t* module) {
        const auto* const image = reinterpret_cast<const uint8_t*>(GetModuleHandleW(module));
        if (!image) return;
        const auto* const headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(
            image + reinterpret_cast<const IMAGE_DOS_HEADER*>(image)->e_lfanew);
        from = reinterpret_cast<uintptr_t>(image);
        to = from + headers->OptionalHeader.SizeOfImage;
    }
    [[nodiscard]] bool holds(DWORD64 at) const { return at - from < to - from; }
};

/// How a thread goes through one change of its list (`changeOnce`): first an instruction at a time, which lists each
/// instruction of the front end and of the C runtime that it calls (such as its copies) where the thread holds none of
/// the system's locks, nor is taking or letting go of one, as `TerminateThread` may find it; then, on a new thread
/// each time, to the first run of one of those instructions, where a breakpoint ends the thread for good. The handler
/// takes no memory, since the thread may be in the middle of a change of the front end's lists.
struct ChangeStepped {
    DWORD thread = 0;
    std::array<Code, 2> code{};
    DWORD64 acquire = 0, release = 0;  ///< of the system's locks that the front end takes
    DWORD64 end = 0;                   ///< where the stepping ends
    DWORD64 returnTo = 0;              ///< from letting go of a lock, while the thread does
    int held = 0;
    std::span<Step> steps;  ///< of that code, as the stepping comes to them
    size_t stepCount = 0;
    DWORD64 endAt = 0;
    uint8_t underBreakpoint = 0;  ///< at `endAt`
    bool ended = false;
};
constinit ChangeStepped g_changeStepped;

LONG WINAPI stepThroughAChange(EXCEPTION_POINTERS* exception) {
    ChangeStepped& stepping = g_changeStepped;
    if (GetCurrentThreadId() != stepping.thread) return EXCEPTION_CONTINUE_SEARCH;
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (record.ExceptionCode == EXCEPTION_BREAKPOINT &&
        reinterpret_cast<DWORD64>(record.ExceptionAddress) == stepping.endAt) {
        stepping.ended = true;
        TerminateThread(GetCurrentThread(), 1);
    }
    if (record.ExceptionCode != EXCEPTION_SINGLE_STEP) return EXCEPTION_CONTINUE_SEARCH;
    CONTEXT& context = *exception->ContextRecord;
    const DWORD64 at = context.Rip;
    if (at == stepping.end) return EXCEPTION_CONTINUE_EXECUTION;
    if (at == stepping.acquire) {
        ++stepping.held;
    } else if (at == stepping.release && stepping.returnTo == 0) {
        stepping.returnTo = *reinterpret_cast<const DWORD64*>(context.Rsp);
    } else if (at == stepping.returnTo) {
        stepping.returnTo = 0;
        --stepping.held;
    }
    const bool ours =
        std::any_of(stepping.code.begin(), stepping.code.end(), [at](const Code& code) { return code.holds(at); });
    if (ours && stepping.stepCount < stepping.steps.size())
        stepping.steps[stepping.stepCount++] = {at, stepping.held == 0 && stepping.returnTo == 0};
    context.EFlags |= kTrapFlag;
    return EXCEPTION_CONTINUE_EXECUTION;
}

/// Where the stepping of `changeOnce` ends, once the change is over.
[[gnu::noinline]] void steppingEnds() {
    asm volatile("");
}

/// The change, stepped through from its first instruction to its last, or to the place where the thread is ended.
[[gnu::noinline]] void* changeOnce(bool frees, void* more, bool stepped) {
    if (stepped) {
        asm volatile("pushfq\n orq %0, (%%rsp)\n popfq" : : "i"(kTrapFlag) : "cc", "memory");
    } else {
        writeCode(reinterpret_cast<uint8_t*>(g_changeStepped.endAt), kBreakpoint);
    }
    void* const taken = frees ? (std::free(more), nullptr) : std::malloc(kLargest);
    steppingEnds();
    return taken;
}

/// On a thread of its own, the list of 1 KiB blocks is filled and changed, stepped or to `endAt`; false when the thread
/// did not end in time.
bool changeOnANewThread(const ListChange& change, bool stepped, DWORD64 endAt = 0) {
    struct Work {
        std::vector<void*> listed;
        void* more;
        bool frees, stepped;
    } work{std::vector<void*>(change.listed), nullptr, change.frees, stepped};
    for (void*& block : work.listed) block = std::malloc(kLargest);
    if (change.frees) work.more = std::malloc(kLargest);
    ChangeStepped& stepping = g_changeStepped;
    stepping.thread = 0;
    stepping.held = 0;
    stepping.returnTo = 0;
    stepping.stepCount = 0;
    stepping.endAt = endAt;
    stepping.underBreakpoint = endAt ? *reinterpret_cast<const uint8_t*>(endAt) : 0;
    stepping.ended = false;
    const CORE::UniqueHandle changing{CreateThread(
        nullptr, 0,
        [](void* work) -> DWORD {
            const auto& own = *static_cast<Work*>(work);
            for (void* const block : own.listed) std::free(block);  // the first free makes its record
            std::free(changeOnce(own.frees, own.more, own.stepped));
            return 0;
        },
        &work, CREATE_SUSPENDED, &stepping.thread)};
    ResumeThread(changing.get());
    const bool ended = WaitForSingleObject(changing.get(), support::kDeadlineMs) == WAIT_OBJECT_0;
    if (endAt) writeCode(reinterpret_cast<uint8_t*>(endAt), stepping.underBreakpoint);
    return ended;
}

/// The places of a change, from a thread stepped through it: each instruction where it holds no lock, as it comes to it
/// first, since a loop's later runs change the list as its first did.
std::vector<DWORD64> placesOf(const ListChange& change) {
    std::vector<Step> steps(1 << 16);
    g_changeStepped.steps = steps;
    if (!changeOnANewThread(change, true) || g_changeStepped.stepCount == steps.size()) return {};
    steps.resize(g_changeStepped.stepCount);
    std::vector<DWORD64> places;
    std::unordered_set<DWORD64> seen;
    for (const Step& step : steps) {
        if (seen.insert(step.at).second && step.holdsNoLock) places.push_back(step.at);
    }
    return places;
}

/// A thread ended by `TerminateThread` at each place of the front end in a change of its list, in turn, one thread
/// after another: the records of those before are taken back as each one makes its own. No block comes to two owners,
/// and the taking back ends no sound process for a damaged heap. The batches that a free passes on go back to their
/// spans after each, so that the next finds room for its own.
TEST_ROLE(endedInAChangeOfItsList) {
    HEAP_EXPECT(heap_front::isOn() && args.size() == 1);
    const auto change = std::find_if(std::begin(kListChanges), std::end(kListChanges),
                                     [&](const ListChange& known) { return args[0] == known.what; });
    HEAP_EXPECT(change != std::end(kListChanges));
    g_changeStepped = {.code = {Code{L"relaymesh_heap.dll"}, Code{L"ucrtbase.dll"}},
                       .acquire = systemFunction("RtlAcquireSRWLockExclusive"),
                       .release = systemFunction("RtlReleaseSRWLockExclusive"),
                       .end = reinterpret_cast<DWORD64>(&steppingEnds)};
    HEAP_EXPECT(std::all_of(g_changeStepped.code.begin(), g_changeStepped.code.end(),
                            [](const Code& code) { return code.from != 0; }));
    HEAP_EXPECT(AddVectoredExceptionHandler(TRUE, stepThroughAChange));
    _heapmin();
    const std::vector<DWORD64> places = placesOf(*change);
    // Hundreds, each of which ends a thread: the change is a few lines of the front end's own.
    constexpr size_t kFewestPlaces = 50;
    HEAP_EXPECT(places.size() >= kFewestPlaces);
    for (const DWORD64 place : places) {
        _heapmin();
        HEAP_EXPECT(changeOnANewThread(*change, false, place) && g_changeStepped.ended);
    }
    // The records that no thread has taken back yet, four with each new record.
    for (int thread = 0; thread < 4; ++thread) onThreads(1, [](int) { std::free(std::malloc(kLargest)); });
    const std::string failure = aBlockTakenTwice();
    if (!failure.empty()) support::tellParent(failure);
    return failure.empty() ? 0 : 1;
}

/// A place at a time, each change takes seconds: here about 3 and 7, and several times that on a busy machine. A heap
/// found damaged ends the child with STATUS_HEAP_CORRUPTION.
TEST(HeapFront, AThreadEndedInAChangeOfItsListGivesNoBlockTwice) {
    for (const ListChange& change : kListChanges) {
        auto child = heap_front::withoutHeapCheck("endedInAChangeOfItsList", {change.what});
        EXPECT_EQ(child.wait(kSteppingDeadlineMs), 0u)
            << support::narrow(change.what) << ": " << child.readLine(0).value_or("");
    }
}

/// A thread that is stopped, until this goes.
class Stopped {
public:
    explicit Stopped(HANDLE thread) : thread_{thread} {
        SuspendThread(thread);
        CONTEXT context{.ContextFlags = CONTEXT_CONTROL};
        GetThreadContext(thread, &context);  // returns once the thread has stopped
    }
    Stopped(const Stopped&) = delete;
    Stopped& operator=(const Stopped&) = delete;
    ~Stopped() { ResumeThread(thread_); }

private:
    HANDLE thread_;
};

/// A thread that asks the size of one address over and over until it is stopped, and counts the answers that are a
/// size.
class Asking {
public:
    explicit Asking(const void* asked) : asked_{asked} {}
    Asking(const Asking&) = delete;
    Asking& operator=(const Asking&) = delete;
    ~Asking() { stop(); }

    HANDLE thread() const { return thread_.get(); }
    uint64_t sizes() const { return sizes_.load(); }

    /// Returns once it has asked twice more, so that one question at least was asked whole meanwhile.
    void letAsk() const {
        const uint64_t before = questions_.load();
        const ULONGLONG deadline = GetTickCount64() + support::kDeadlineMs;
        while (questions_.load() < before + 2 && GetTickCount64() < deadline) SwitchToThread();
    }

    /// Whether the thread ended in time.
    bool stop() {
        done_ = true;
        return WaitForSingleObject(thread_.get(), support::kDeadlineMs) == WAIT_OBJECT_0;
    }

private:
    static DWORD WINAPI ask(void* self) {
        auto& asking = *static_cast<Asking*>(self);
        while (!asking.done_.load(std::memory_order_relaxed)) {
            if (_msize(const_cast<void*>(asking.asked_)) != SIZE_MAX)
                asking.sizes_.fetch_add(1, std::memory_order_relaxed);
            asking.questions_.fetch_add(1, std::memory_order_relaxed);
        }
        return 0;
    }

    const void* const asked_;
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> questions_{0}, sizes_{0};
    const CORE::UniqueHandle thread_{CreateThread(nullptr, 0, ask, this, 0, nullptr)};
};

/// A block that is never given out, asked for its size while its span comes to rest, is decommitted, and serves
/// another size: however the asking thread is stopped in the middle of its question, the answer is that it is no
/// block, never a fault nor a size. The span serves blocks of 1024 bytes, of which the thread gives out the second and
/// the third is the one asked for, and blocks of 1008 bytes, inside one of which the same address lies.
TEST_ROLE(spanRestsUnderAQuestion) {
    HEAP_EXPECT(heap_front::isOn());
    constexpr size_t kServed = 1024;
    constexpr size_t kServedNext = 1008;
    constexpr int kRounds = 200;

    _heapmin();
    void* first = std::malloc(kServed);
    const uintptr_t span = spanOf(first);
    HEAP_EXPECT(reinterpret_cast<uintptr_t>(first) == span + kServed);
    Asking asking{reinterpret_cast<std::byte*>(span) + 2 * kServed};
    const auto serveAgain = [&](size_t size) {
        first = std::malloc(size);
        return spanOf(first) == span;
    };
    bool sameSpan = true;
    for (int round = 0; round < kRounds && sameSpan; ++round) {
        {
            const Stopped stopped{asking.thread()};
            std::free(first);
            _heapmin();
        }
        asking.letAsk();
        {
            const Stopped stopped{asking.thread()};
            sameSpan &= serveAgain(kServed);
        }
        asking.letAsk();
        for (const size_t size : {kServedNext, kServed}) {
            {
                const Stopped stopped{asking.thread()};
                std::free(first);
                _heapmin();
                sameSpan &= serveAgain(size);
            }
            asking.letAsk();
        }
    }
    HEAP_EXPECT(asking.stop());
    std::free(first);
    HEAP_EXPECT(sameSpan);
    HEAP_EXPECT(asking.sizes() == 0);
    return 0;
}

/// A thread held at its first touch of a page that a guard marks, until it is let go.
struct HeldAtPage {
    DWORD thread = 0;
    uintptr_t page = 0;
    support::Signal reached, go;
};
constinit HeldAtPage* g_heldAtPage = nullptr;

constexpr uintptr_t kPageBytes = 4096;

LONG WINAPI holdAtPage(EXCEPTION_POINTERS* exception) {
    HeldAtPage* const held = g_heldAtPage;
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    if (!held || record.ExceptionCode != STATUS_GUARD_PAGE_VIOLATION || GetCurrentThreadId() != held->thread ||
        record.NumberParameters < 2 || (record.ExceptionInformation[1] & ~(kPageBytes - 1)) != held->page)
        return EXCEPTION_CONTINUE_SEARCH;
    held->reached.set();
    if (!held->go.wait()) return EXCEPTION_CONTINUE_SEARCH;
    return EXCEPTION_CONTINUE_EXECUTION;
}

/// A block asked for its size while its span comes to rest and serves the same size again, after the question read
/// what the span serves and before it read the block's words: the block lies past those carved then, where its words
/// read as no free block's, and the answer is still that it is no block. The asking thread is held at its first read
/// of the block's page, which a guard marks.
TEST_ROLE(spanServesAgainUnderAQuestion) {
    HEAP_EXPECT(heap_front::isOn() && AddVectoredExceptionHandler(TRUE, holdAtPage));
    constexpr size_t kSize = kLargest;  // four blocks to a take

    // Two takes: eight blocks carved, of which the thread gives out the second to the fifth, which starts the span's
    // second page, and keeps the rest. One take carves four again.
    _heapmin();
    std::array<void*, 4> taken;
    for (void*& block : taken) block = std::malloc(kSize);
    const uintptr_t span = spanOf(taken[0]);
    void* const asked = taken[3];
    HEAP_EXPECT(reinterpret_cast<uintptr_t>(taken[0]) == span + kSize &&
                reinterpret_cast<uintptr_t>(asked) == span + kPageBytes);

    struct Question {
        void* asked;
        size_t answer = 0;
    } question{asked};
    HeldAtPage holding{.page = span + kPageBytes};
    const CORE::UniqueHandle asking{CreateThread(
        nullptr, 0,
        [](void* question) -> DWORD {
            auto& own = *static_cast<Question*>(question);
            own.answer = _msize(own.asked);
            return 0;
        },
        &question, CREATE_SUSPENDED, &holding.thread)};
    g_heldAtPage = &holding;
    DWORD protection;
    HEAP_EXPECT(asking && VirtualProtect(asked, kPageBytes, PAGE_READWRITE | PAGE_GUARD, &protection));
    ResumeThread(asking.get());
    HEAP_EXPECT(holding.reached.wait());

    for (void* block : taken) std::free(block);
    _heapmin();
    void* const again = std::malloc(kSize);
    holding.go.set();
    HEAP_EXPECT(WaitForSingleObject(asking.get(), support::kDeadlineMs) == WAIT_OBJECT_0);
    g_heldAtPage = nullptr;
    std::free(again);
    HEAP_EXPECT(spanOf(again) == span);
    HEAP_EXPECT(question.answer == SIZE_MAX);
    return 0;
}

/// A block handed out shows nothing of the list that it left: neither word that it held while free, which tell where
/// the list led and how its links are coded, but for a word that was zero. (A block of 32 bytes is zeroed whole, as
/// the bytes past any size it serves are.)
TEST_ROLE(handedOutShowsNoList) {
    HEAP_EXPECT(heap_front::isOn());
    constexpr size_t kBlocks = 8;
    const auto stillShows = [](uintptr_t word, uintptr_t shown) { return shown != 0 && word == shown; };
    for (const size_t size : {size_t{48}, size_t{512}}) {
        struct Freed {
            uintptr_t* at;
            std::array<uintptr_t, 2> shown;
        };
        std::array<Freed, kBlocks> freed;
        for (Freed& block : freed) block.at = static_cast<uintptr_t*>(std::malloc(size));
        for (Freed& block : freed) {
            std::free(block.at);
            block.shown = {block.at[0], block.at[1]};
        }
        // All but the one freed last, which the thread keeps first.
        for (size_t taken = 1; taken < kBlocks; ++taken) {
            auto* const block = static_cast<uintptr_t*>(std::malloc(size));
            const auto was =
                std::find_if(freed.begin(), freed.end(), [&](const Freed& one) { return one.at == block; });
            HEAP_EXPECT(was != freed.end());
            if (stillShows(block[0], was->shown[0]) || stillShows(block[1], was->shown[1])) {
                support::tellParent("a block of " + std::to_string(size) + " bytes shows what it held while free");
                return 1;
            }
        }
    }
    return 0;
}

/// A way in which a list that a write after free lengthened goes back to the spans: the process must end in it. Of
/// blocks of 1024 bytes, four to a batch and all of one span, eight are freed after the four that the thread keeps,
/// so that those four pass to the others as a batch, and then the four freed first; the first of all, that batch's
/// last, is then zeroed and freed again, which, when that free is taken, links the batch on into this thread's list.
/// Where the batches passed are full, the blocks go back to their span instead, one by one, and the first of all, then
/// the first of the span's list, links that list on into this thread's.
struct Lengthened {
    const wchar_t* how;
    /// Frees blocks of `others`, the span's blocks still in use, and of `spare`, blocks of other spans; returns the one
    /// of `others` that it leaves in use, if any.
    void* (*giveBack)(std::span<void*> others, std::span<void*> spare);
    /// The batches passed are filled first, from another thread, so that the blocks freed go back to their spans.
    bool batchesFull = false;
};

// clang-format off
constexpr Lengthened kLengthened[] = {
    // As it stands: a chain longer than its count.
    {L"by another thread's _heapmin", [](std::span<void*> others, std::span<void*>) {
        onThreads(1, [](int) { _heapmin(); });
        return others.back();
    }},
    // Taken as it stands by another thread, whose list of one size, empty, is refilled with the batch.
    {L"by another thread's malloc", [](std::span<void*> others, std::span<void*>) {
        onThreads(1, [](int) { std::free(std::malloc(kLargest)); });
        return others.back();
    }},
    // This thread's list first, which ends the batch at its four again, one of them back in its span already; the
    // span then counts its blocks back but for one in use, and would rest.
    {L"by this thread's _heapmin, and the span's other blocks after it", [](std::span<void*> others, std::span<void*>) {
        _heapmin();
        for (void* const block : others.first(others.size() - 1)) std::free(block);
        _heapmin();
        return others.back();
    }},
    // The span's other blocks, one of them from another thread, then the first of all a second time, with the blocks
    // freed after it: it comes back to a span that counts none of its blocks out.
    {L"by this thread's frees, the span's other blocks on both threads", [](std::span<void*> others,
                                                                            std::span<void*> spare) -> void* {
        for (void* const block : others.first(others.size() - 1)) std::free(block);
        onThreads(1, [&](int) { std::free(others.back()); });
        for (void* const block : spare) std::free(block);
        return nullptr;
    }, true},
};
// clang-format on

/// Blocks of `size`, `count` of them at least, all from spans before the one whose first four blocks the thread's list
/// then holds, as after a first take of the size: a thread takes the blocks of a span one after another while no
/// batches are passed. None where no such span came.
std::vector<void*> blocksBeforeASpan(size_t size, size_t count) {
    std::vector<void*> blocks;
    while (blocks.size() < count + kSpanBytes / size) {
        void* const block = std::malloc(size);
        if (blocks.size() >= count && reinterpret_cast<uintptr_t>(block) == spanOf(block)) {
            // The first of a new span, given out as the second of the thread's list, after the block that the thread
            // keeps first, which now leads to the span's next: freed, it is first, and the block that the thread kept
            // first, of an earlier span, is the next given out.
            std::free(block);
            blocks.push_back(std::malloc(size));
            return blocks;
        }
        blocks.push_back(block);
    }
    return {};
}

TEST_ROLE(lengthenedList) {
    HEAP_EXPECT(heap_front::isOn() && args.size() == 1);
    const auto lengthened = std::find_if(std::begin(kLengthened), std::end(kLengthened),
                                         [&](const Lengthened& known) { return args[0] == known.how; });
    HEAP_EXPECT(lengthened != std::end(kLengthened));
    constexpr size_t kSize = kLargest;
    constexpr size_t kSpanBlocks = kSpanBytes / kSize;
    // The batches passed hold 64 KiB of a size, and the thread that passes them keeps four more. The blocks taken
    // past those stay in use, so that no span of theirs comes free.
    constexpr size_t kFillers = kSpanBlocks + 4;
    _heapmin();
    std::array<void*, 4> spare{};
    std::vector<void*> fillers;
    if (lengthened->batchesFull) {
        fillers = blocksBeforeASpan(kSize, kFillers + spare.size());
        HEAP_EXPECT(!fillers.empty());
        std::copy_n(fillers.begin() + kFillers, spare.size(), spare.begin());
        fillers.resize(kFillers);
    }
    std::array<uintptr_t*, 8> freed;
    std::array<void*, 4> others;
    for (uintptr_t*& block : freed) block = static_cast<uintptr_t*>(std::malloc(kSize));
    for (void*& block : others) block = std::malloc(kSize);
    const auto inSpanOfFirst = [&](const void* block) { return spanOf(block) == spanOf(freed[0]); };
    HEAP_EXPECT(std::all_of(freed.begin(), freed.end(), inSpanOfFirst) &&
                std::all_of(others.begin(), others.end(), inSpanOfFirst));
    if (!fillers.empty()) {
        onThreads(1, [&](int) {
            for (void* const block : fillers) std::free(block);
        });
    }
    for (uintptr_t* const block : freed) std::free(block);
    freed[0][0] = freed[0][1] = 0;
    SetLastError(0);
    std::free(freed[0]);
    support::tellParent(GetLastError() == ERROR_INVALID_PARAMETER ? "refused" : "lengthened");

    const auto inUse = reinterpret_cast<uintptr_t>(lengthened->giveBack(others, spare));
    support::tellParent("given back");
    for (size_t block = 0; block < 2 * kSpanBlocks; ++block) {
        const auto at = reinterpret_cast<uintptr_t>(std::malloc(kSize));
        if (inUse && at < inUse + kSize && inUse < at + kSize) support::tellParent("a block in use given out again");
    }
    return 0;
}

/// A list that is longer than its count, a span that counts a block in use among those back, or a block that comes
/// back to a span that counts none out, ends the process with the line before a block can come to two owners. A second
/// free refused, as the heap refuses it, lengthens none.
TEST(HeapFront, EndsTheProcessWhenAListLengthenedByAWriteAfterFreeGoesBack) {
    for (const Lengthened& lengthened : kLengthened) {
        const auto [said, exitCode, lines] = heap_front::caseToItsEnd("lengthenedList", lengthened.how);
        const std::string how = support::narrow(lengthened.how);
        if (!said.empty() && said[0] == "refused") {
            EXPECT_THAT(said, testing::ElementsAre("refused", "given back")) << how;
            EXPECT_EQ(exitCode, 0u) << how << ": " << lines;
            continue;
        }
        EXPECT_THAT(said, testing::ElementsAre("lengthened")) << how;
        EXPECT_EQ(exitCode, STATUS_HEAP_CORRUPTION) << how << ": " << lines;
        EXPECT_THAT(lines, testing::HasSubstr("the heap is damaged")) << how;
    }
}

/// A write over the one block of a thread's list of its size: zeroes, freed again after them or not, or the words that
/// the block held as it lay below another in the list, which still read as a free block's there.
struct AloneInItsList {
    const wchar_t* what;
    bool freedAgain;
    bool earlierWords = false;
};

constexpr AloneInItsList kAloneInItsList[] = {
    {L"zeroed and freed again", true}, {L"zeroed", false}, {L"given its own earlier words", false, true}};

/// The words of `block` as it stood above `other` in its thread's list; then `block` is alone in the list, and `other`
/// back with the others.
heap_front::Words wordsAboveAnother(void* block, void* other, size_t size) {
    std::free(other);
    std::free(block);
    const heap_front::Words above = heap_front::wordsOf(block);
    // The block below the top goes out first: `other`, then `block` once `other` is on top of it.
    void* const first = std::malloc(size);
    std::free(first);
    void* const second = std::malloc(size);
    _heapmin();
    std::free(second);
    return first == other && second == block ? above : heap_front::Words{};
}

/// Freed again, the zeroed block is taken, as the heap takes it, and leads to itself: the next `malloc` of its size
/// ends the process rather than hand it out while it stays first of the list. Not freed again, it is found when the
/// list of one is refilled, rather than linked on, its words written anew, to the blocks taken; so, rather than stay at
/// the top, is a block given its own earlier words, which only the fold of its words tells from those that it came
/// with.
TEST_ROLE(aloneInItsList) {
    HEAP_EXPECT(heap_front::isOn() && args.size() == 1);
    const auto alone = std::find_if(std::begin(kAloneInItsList), std::end(kAloneInItsList),
                                    [&](const AloneInItsList& known) { return args[0] == known.what; });
    HEAP_EXPECT(alone != std::end(kAloneInItsList));
    constexpr size_t kSize = 880;  // a size that nothing else of the child takes
    void* const block = std::malloc(kSize);
    void* const other = std::malloc(kSize);
    _heapmin();  // so that the thread keeps no other block of the size
    if (alone->earlierWords) {
        const heap_front::Words earlier = wordsAboveAnother(block, other, kSize);
        HEAP_EXPECT(earlier != heap_front::Words{} && earlier != heap_front::wordsOf(block));
        heap_front::write(block, earlier);
    } else {
        std::free(block);
        std::memset(block, 0, 2 * sizeof(void*));
    }
    if (alone->freedAgain) {
        SetLastError(0);
        std::free(block);
        support::tellParent(GetLastError() == 0 ? "taken" : "refused");
    }
    void* const taken = std::malloc(kSize);
    support::tellParent(taken == block ? "the block handed out" : "a block handed out");
    return 0;
}

TEST(HeapFront, EndsTheProcessWhenTheBlockAloneInItsListWasWrittenOver) {
    for (const AloneInItsList& alone : kAloneInItsList) {
        const auto [said, exitCode, lines] = heap_front::caseToItsEnd("aloneInItsList", alone.what);
        const std::string what = support::narrow(alone.what);
        EXPECT_EQ(said, alone.freedAgain ? std::vector<std::string>{"taken"} : std::vector<std::string>{}) << what;
        EXPECT_EQ(exitCode, STATUS_HEAP_CORRUPTION) << what << ": " << lines;
        EXPECT_THAT(lines, testing::HasSubstr("the heap is damaged")) << what;
    }
}

/// A block written over in a thread's list, and not freed again, goes on to the others once the thread has freed twice
/// a batch after it: the list's words are written anew as it goes, which would hide the write, so it is found then.
TEST_ROLE(writtenOverThenPassedOn) {
    HEAP_EXPECT(heap_front::isOn());
    constexpr size_t kSize = 944;  // a size that nothing else of the child takes, four blocks to a batch
    _heapmin();                    // so that the thread keeps no other block of the size
    std::array<void*, 9> blocks;
    for (void*& block : blocks) block = std::malloc(kSize);
    std::free(blocks[0]);
    std::memset(blocks[0], 0, 2 * sizeof(void*));
    for (void* const block : std::span{blocks}.subspan(1)) std::free(block);
    support::tellParent("passed on");
    return 0;
}

TEST(HeapFront, EndsTheProcessWhenABlockWrittenOverGoesToTheOthers) {
    const auto [said, exitCode, lines] =
        heap_front::runToItsEnd([] { return heap_front::withoutHeapCheck("writtenOverThenPassedOn"); });
    EXPECT_THAT(said, testing::IsEmpty());
    EXPECT_EQ(exitCode, STATUS_HEAP_CORRUPTION) << lines;
    EXPECT_THAT(lines, testing::HasSubstr("the heap is damaged"));
}

/// A write into one word of a block of a thread's list, where `malloc` hands the block out next: the bottom of a list
/// of two, or a block above the bottom. The change is at random, as a write after free makes it, and a check of the
/// block that sees every change of its words sees it but by chance.
struct WrittenInItsList {
    const wchar_t* what;
    size_t word;   ///< of the block's two words, the one written
    size_t below;  ///< blocks of the list below it
};

constexpr WrittenInItsList kWrittenInItsList[] = {
    {L"bytes 0 to 7 of the bottom of a list of two", 0, 0},
    {L"bytes 8 to 15 of the bottom of a list of two", 1, 0},
    {L"bytes 0 to 7 of a block above the bottom", 0, 1},
    {L"bytes 8 to 15 of a block above the bottom", 1, 1},
};

TEST_ROLE(writtenOverInItsList) {
    HEAP_EXPECT(heap_front::isOn() && args.size() == 1);
    const auto written = std::find_if(std::begin(kWrittenInItsList), std::end(kWrittenInItsList),
                                      [&](const WrittenInItsList& known) { return args[0] == known.what; });
    HEAP_EXPECT(written != std::end(kWrittenInItsList));
    constexpr size_t kSize = 816;  // a size that nothing else of the child takes
    // The list, oldest first: the blocks below, the one written over, and the top, which `malloc` does not hand out.
    std::vector<void*> list(written->below + 2);
    for (void*& block : list) block = std::malloc(kSize);
    _heapmin();  // so that the thread keeps no other block of the size
    for (void* const block : list) std::free(block);
    auto* const over = static_cast<volatile uint64_t*>(list[written->below]);
    std::random_device random;
    over[written->word] ^= (uint64_t{random()} << 32 | random()) | 1;
    void* const taken = std::malloc(kSize);
    support::tellParent(taken == list[written->below] ? "the block written over handed out" : "a block handed out");
    return 0;
}

TEST(HeapFront, EndsTheProcessWhenEitherWordOfABlockInAThreadsListWasWrittenOver) {
    for (const WrittenInItsList& written : kWrittenInItsList) {
        const auto [said, exitCode, lines] = heap_front::caseToItsEnd("writtenOverInItsList", written.what);
        const std::string what = support::narrow(written.what);
        EXPECT_THAT(said, testing::IsEmpty()) << what;
        EXPECT_EQ(exitCode, STATUS_HEAP_CORRUPTION) << what << ": " << lines;
        EXPECT_THAT(lines, testing::HasSubstr("the heap is damaged")) << what;
    }
}

/// A list of one block, refilled from a span that holds exactly twice as many free blocks as a take asks for, takes
/// them all, which leaves it one longer than twice a batch: the next free passes on all that lie past a batch, not a
/// batch of them, which would leave the list that takes that batch a block longer than it counts, and end a sound
/// program with the line.
TEST_ROLE(refilledPastTwoBatches) {
    HEAP_EXPECT(heap_front::isOn());
    constexpr size_t kSize = kLargest;  // four blocks to a take and to a batch
    const size_t before = bytesInUse();
    _heapmin();
    // All of a span's first sixteen blocks but the one that the thread keeps first.
    std::array<void*, 15> held;
    for (void*& block : held) block = std::malloc(kSize);
    HEAP_EXPECT(std::all_of(held.begin(), held.end(), [&](void* block) { return spanOf(block) == spanOf(held[0]); }));
    // Eight back to the span, four by each of two threads as they end, so that no batch is passed.
    for (const size_t from : {size_t{0}, size_t{4}}) {
        onThreads(1, [&](int) {
            for (size_t block = from; block < from + 4; ++block) std::free(held[block]);
        });
    }
    void* const refilled = std::malloc(kSize);
    HEAP_EXPECT(std::find(held.begin(), held.begin() + 8, refilled) != held.begin() + 8);
    std::free(refilled);
    std::array<void*, 16> taken;
    for (void*& block : taken) block = std::malloc(kSize);
    for (void* const block : taken) std::free(block);
    for (size_t block = 8; block < held.size(); ++block) std::free(held[block]);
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
                         testing::Values("functions", "counted", "betweenModules", "threadsTrade", "threadEnds",
                                         "memoryReturns", "zeros", "doubleFree", "killedThreads", "fibers",
                                         "secondCopy", "spanRestsUnderAQuestion", "spanAddresses", "ownAddress",
                                         "refilledPastTwoBatches"),
                         [](const auto& info) { return std::string{info.param}; });

/// The cases of the checks on the way of a block: how a span's change is seen, and what a block handed out shows.
INSTANTIATE_TEST_SUITE_P(HeapFrontChecks, HeapFrontCase,
                         testing::Values("spanServesAgainUnderAQuestion", "handedOutShowsNoList"),
                         [](const auto& info) { return std::string{info.param}; });

}  // namespace
