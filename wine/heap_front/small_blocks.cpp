#include "wine/heap_front/small_blocks.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <new>
#include <utility>

extern "C" __declspec(dllimport) BOOLEAN NTAPI RtlDllShutdownInProgress();

namespace CORE::small_blocks {
namespace {

/// Once the process ends, the other threads are gone, and one may have held a lock: none is taken from then on.
bool processEnds() {
    return RtlDllShutdownInProgress();
}

// Sizes go in steps of 16 bytes; a free block holds three words, so the smallest is 32 bytes.
constexpr size_t kStep = 16;
constexpr size_t kClasses = kLargest / kStep + 1;  // class c serves blocks of c * kStep bytes; 0 and 1 are unused
constexpr size_t kSmallest = 2;

// Each span of the one reserved range holds blocks of a single size, so a block's address tells its size.
constexpr size_t kSpanBytes = 64 * 1024;
constexpr size_t kRangeBytes = size_t{4} << 30;
constexpr size_t kSpans = kRangeBytes / kSpanBytes;

constexpr size_t classOf(size_t size) {
    return std::max(kSmallest, (size + kStep - 1) / kStep);
}

constexpr size_t bytesOf(size_t sizeClass) {
    return sizeClass * kStep;
}

/// How many blocks move between a thread and the others at a time; a thread keeps at most twice as many.
constexpr size_t batchOf(size_t sizeClass) {
    return std::clamp<size_t>(4096 / bytesOf(sizeClass), 4, 32);
}

/// A free block. The first of a batch also links the next batch and counts its own.
struct FreeBlock {
    FreeBlock* next;
    FreeBlock* nextBatch;
    size_t count;
};

/// The blocks of one size that no thread keeps.
struct SharedBlocks {
    SRWLOCK lock = SRWLOCK_INIT;
    FreeBlock* batches = nullptr;
    std::byte* unused = nullptr;  ///< The part of the newest span that was never given out.
    std::byte* unusedEnd = nullptr;

    [[nodiscard]] size_t unusedBytes() const { return static_cast<size_t>(unusedEnd - unused); }
};

struct BlocksOfOneSize {
    FreeBlock* first = nullptr;
    size_t count = 0;
};

/// What one thread keeps. Only its thread writes it; `bytesGivenOut` is read by any.
struct ThreadBlocks {
    std::array<BlocksOfOneSize, kClasses> sizes{};
    std::atomic<int64_t> bytesGivenOut{0};  ///< Less those that this thread took back, which others may have given.
    ThreadBlocks* nextThread = nullptr;
    ThreadBlocks* previousThread = nullptr;
};

struct Range {
    std::byte* base = nullptr;
    std::atomic<size_t> spansUsed{0};
    std::array<uint8_t, kSpans> spanClass{};
    std::array<SharedBlocks, kClasses> shared{};

    SRWLOCK threadsLock = SRWLOCK_INIT;
    ThreadBlocks* threads = nullptr;
    std::atomic<int64_t> bytesOfEndedThreads{0};  ///< and of blocks that went past a thread's own
    DWORD threadEndSlot = FLS_OUT_OF_INDEXES;

    [[nodiscard]] bool holds(const void* block) const {
        const auto* const byte = static_cast<const std::byte*>(block);
        return byte >= base && byte < base + kRangeBytes;
    }
    [[nodiscard]] size_t classOfBlock(const void* block) const {
        return spanClass[static_cast<size_t>(static_cast<const std::byte*>(block) - base) / kSpanBytes];
    }
};

/// Set once by `start`, before any block is given out; never freed, since blocks may be freed until the end.
constinit Range* g_range = nullptr;

/// Null until the thread is busy; `kThreadEnded` once its end gave its blocks to the others.
constinit thread_local ThreadBlocks* t_blocks = nullptr;

/// A thread keeps blocks of its own once it has shown that it is busy, so that a quiet one, such as the reader of an
/// idle TCP channel, costs no record; until then it takes and gives them one at a time.
constexpr uint32_t kBusyAfter = 1024;
constinit thread_local uint32_t t_quietUses = 0;
ThreadBlocks* const kThreadEnded = reinterpret_cast<ThreadBlocks*>(alignof(ThreadBlocks));

/// Only the thread that owns `bytes` changes it.
void count(std::atomic<int64_t>& bytes, int64_t change) {
    bytes.store(bytes.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
}

/// What is shared once the process ends stays unused.
void shareBatch(SharedBlocks& shared, FreeBlock* batch, size_t blocks) {
    if (processEnds()) return;
    batch->count = blocks;
    AcquireSRWLockExclusive(&shared.lock);
    batch->nextBatch = shared.batches;
    shared.batches = batch;
    ReleaseSRWLockExclusive(&shared.lock);
}

/// Under the size's lock: a batch from the newest span of that size, or from a new one; null when the range is full.
FreeBlock* carveBatch(Range& range, size_t sizeClass, SharedBlocks& shared) {
    const size_t bytes = bytesOf(sizeClass);
    if (shared.unusedBytes() < bytes) {
        const size_t span = range.spansUsed.fetch_add(1, std::memory_order_relaxed);
        if (span >= kSpans) return nullptr;
        std::byte* const start = range.base + span * kSpanBytes;
        if (!VirtualAlloc(start, kSpanBytes, MEM_COMMIT, PAGE_READWRITE)) return nullptr;
        range.spanClass[span] = static_cast<uint8_t>(sizeClass);
        shared.unused = start;
        shared.unusedEnd = start + kSpanBytes;
    }
    FreeBlock* first = nullptr;
    FreeBlock** link = &first;
    size_t blocks = 0;
    for (; blocks < batchOf(sizeClass) && shared.unusedBytes() >= bytes; ++blocks) {
        auto* const block = reinterpret_cast<FreeBlock*>(shared.unused);
        shared.unused += bytes;
        *link = block;
        link = &block->next;
    }
    *link = nullptr;
    first->count = blocks;
    return first;
}

/// Null when the range is full or the process ends.
FreeBlock* takeBatch(Range& range, size_t sizeClass) {
    if (processEnds()) return nullptr;
    SharedBlocks& shared = range.shared[sizeClass];
    AcquireSRWLockExclusive(&shared.lock);
    FreeBlock* batch = shared.batches;
    if (batch) {
        shared.batches = batch->nextBatch;
    } else {
        batch = carveBatch(range, sizeClass, shared);
    }
    ReleaseSRWLockExclusive(&shared.lock);
    return batch;
}

void WINAPI threadEnds(void* value) {
    if (processEnds()) return;
    auto* const own = static_cast<ThreadBlocks*>(value);
    Range& range = *g_range;
    for (size_t sizeClass = 0; sizeClass < kClasses; ++sizeClass) {
        if (const BlocksOfOneSize kept = own->sizes[sizeClass]; kept.first)
            shareBatch(range.shared[sizeClass], kept.first, kept.count);
    }

    AcquireSRWLockExclusive(&range.threadsLock);
    (own->previousThread ? own->previousThread->nextThread : range.threads) = own->nextThread;
    if (own->nextThread) own->nextThread->previousThread = own->previousThread;
    range.bytesOfEndedThreads.fetch_add(own->bytesGivenOut.load(std::memory_order_relaxed));
    ReleaseSRWLockExclusive(&range.threadsLock);

    // What the thread frees from now on goes straight to the others.
    t_blocks = kThreadEnded;
    HeapFree(GetProcessHeap(), 0, own);
}

/// Null when the thread does not keep blocks: it is still quiet, it has ended, or there is no memory for its record.
ThreadBlocks* threadBlocks(Range& range) {
    if (ThreadBlocks* const own = t_blocks) return own == kThreadEnded ? nullptr : own;
    if (++t_quietUses < kBusyAfter || processEnds()) return nullptr;
    void* const record = HeapAlloc(GetProcessHeap(), 0, sizeof(ThreadBlocks));
    if (!record) return nullptr;
    auto* const own = new (record) ThreadBlocks{};

    AcquireSRWLockExclusive(&range.threadsLock);
    own->nextThread = range.threads;
    if (range.threads) range.threads->previousThread = own;
    range.threads = own;
    ReleaseSRWLockExclusive(&range.threadsLock);

    FlsSetValue(range.threadEndSlot, own);
    t_blocks = own;
    return own;
}

void* allocateSmall(Range& range, size_t sizeClass) {
    ThreadBlocks* const own = threadBlocks(range);
    if (!own) {
        FreeBlock* const batch = takeBatch(range, sizeClass);
        if (!batch) return nullptr;
        if (batch->next) shareBatch(range.shared[sizeClass], batch->next, batch->count - 1);
        range.bytesOfEndedThreads.fetch_add(static_cast<int64_t>(bytesOf(sizeClass)));
        return batch;
    }

    BlocksOfOneSize& kept = own->sizes[sizeClass];
    if (!kept.first) {
        FreeBlock* const batch = takeBatch(range, sizeClass);
        if (!batch) return nullptr;
        kept = {batch, batch->count};
    }
    FreeBlock* const block = kept.first;
    kept.first = block->next;
    --kept.count;
    count(own->bytesGivenOut, static_cast<int64_t>(bytesOf(sizeClass)));
    return block;
}

void releaseSmall(Range& range, void* block) {
    const size_t sizeClass = range.classOfBlock(block);
    auto* const freed = static_cast<FreeBlock*>(block);
    ThreadBlocks* const own = threadBlocks(range);
    if (!own) {
        freed->next = nullptr;
        range.bytesOfEndedThreads.fetch_sub(static_cast<int64_t>(bytesOf(sizeClass)));
        return shareBatch(range.shared[sizeClass], freed, 1);
    }

    count(own->bytesGivenOut, -static_cast<int64_t>(bytesOf(sizeClass)));
    BlocksOfOneSize& kept = own->sizes[sizeClass];
    freed->next = kept.first;
    kept.first = freed;
    const size_t batch = batchOf(sizeClass);
    if (++kept.count < 2 * batch) return;

    // The newest stay, since they are the likeliest to be in the cache; the oldest go to the others.
    FreeBlock* last = kept.first;
    for (size_t i = 1; i < batch; ++i) last = last->next;
    FreeBlock* const given = std::exchange(last->next, nullptr);
    kept.count = batch;
    shareBatch(range.shared[sizeClass], given, batch);
}

}  // namespace

bool start() noexcept {
    void* const base = VirtualAlloc(nullptr, kRangeBytes, MEM_RESERVE, PAGE_NOACCESS);
    void* const record = base ? HeapAlloc(GetProcessHeap(), 0, sizeof(Range)) : nullptr;
    const DWORD slot = record ? FlsAlloc(threadEnds) : FLS_OUT_OF_INDEXES;
    if (slot == FLS_OUT_OF_INDEXES) {
        if (record) HeapFree(GetProcessHeap(), 0, record);
        if (base) VirtualFree(base, 0, MEM_RELEASE);
        return false;
    }
    auto* const range = new (record) Range{};
    range->base = static_cast<std::byte*>(base);
    range->threadEndSlot = slot;
    g_range = range;
    return true;
}

void* allocate(size_t size) noexcept {
    Range* const blocks = g_range;
    return size <= kLargest && blocks ? allocateSmall(*blocks, classOf(size)) : nullptr;
}

bool holds(const void* block) noexcept {
    const Range* const blocks = g_range;
    return blocks && blocks->holds(block);
}

void release(void* block) noexcept {
    releaseSmall(*g_range, block);
}

size_t usableSize(const void* block) noexcept {
    return bytesOf(g_range->classOfBlock(block));
}

size_t bytesInUse() noexcept {
    Range* const blocks = g_range;
    if (!blocks) return 0;
    AcquireSRWLockShared(&blocks->threadsLock);
    int64_t bytes = blocks->bytesOfEndedThreads.load();
    for (const ThreadBlocks* own = blocks->threads; own; own = own->nextThread) {
        bytes += own->bytesGivenOut.load(std::memory_order_relaxed);
    }
    ReleaseSRWLockShared(&blocks->threadsLock);
    return bytes > 0 ? static_cast<size_t>(bytes) : 0;
}

}  // namespace CORE::small_blocks
