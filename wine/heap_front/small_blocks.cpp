#include "wine/heap_front/small_blocks.h"

// Before <windows.h>, since it brings in the sockets header, which must come first.
#include "libs/common/unique.h"

#include <windows.h>
#include <cpuid.h>
#include <emmintrin.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "wine/heap_front/free_words.h"
#include "wine/heap_front/tell.h"

extern "C" __declspec(dllimport) BOOLEAN NTAPI RtlDllShutdownInProgress();

namespace CORE::small_blocks {
namespace {

/// Once the process ends, the other threads are gone, and one may have held a lock: none is taken from then on.
bool processEnds() {
    return RtlDllShutdownInProgress();
}

// Sizes go in steps of 16 bytes; a free block holds two words, and the smallest is 32 bytes.
constexpr size_t kStep = 16;
constexpr size_t kClasses = kLargest / kStep + 1;  // class c serves blocks of c * kStep bytes; 0 and 1 are unused
constexpr size_t kSmallest = 2;

constexpr size_t kSpanBytes = 64 * 1024;
constexpr size_t kRangeBytes = size_t{4} << 30;
constexpr size_t kSpans = kRangeBytes / kSpanBytes;

/// Spans that serve no size stay committed up to this many, so that a size whose last block comes and goes does not
/// commit and decommit a span each time.
constexpr size_t kSpansKeptCommitted = 16;

constexpr size_t classOf(size_t size) {
    return std::max(kSmallest, (size + kStep - 1) / kStep);
}

constexpr size_t bytesOf(size_t sizeClass) {
    return sizeClass * kStep;
}

constexpr uint32_t blocksPerSpan(size_t sizeClass) {
    return static_cast<uint32_t>(kSpanBytes / bytesOf(sizeClass));
}

/// For an offset within a span, offset / bytesOf(class) is (offset * reciprocal) >> 32, exactly, since both are below
/// 2^16: no division on the way of `free`.
constexpr std::array<uint64_t, kClasses> kReciprocals = [] {
    std::array<uint64_t, kClasses> reciprocals{};
    for (size_t sizeClass = kSmallest; sizeClass < kClasses; ++sizeClass)
        reciprocals[sizeClass] = (uint64_t{1} << 32) / bytesOf(sizeClass) + 1;
    return reciprocals;
}();

/// How many blocks move between a thread and the others at a time; a thread keeps at most twice as many. A table,
/// since `free` asks each time.
constexpr std::array<uint8_t, kClasses> kBatches = [] {
    std::array<uint8_t, kClasses> batches{};
    for (size_t sizeClass = kSmallest; sizeClass < kClasses; ++sizeClass)
        batches[sizeClass] = static_cast<uint8_t>(std::clamp<size_t>(4096 / bytesOf(sizeClass), 4, 32));
    return batches;
}();

constexpr size_t batchOf(size_t sizeClass) {
    return kBatches[sizeClass];
}

/// A free block: its two words, one block of the cipher (`freeWordsAt`), which a block in use does not carry but by
/// chance. Blocks are 16-byte aligned, and their two words change only together (`hold`, `exchanged`) and are read
/// together (`readBoth`), so that no thread takes half of one change and half of another for the block's words.
struct alignas(16) FreeBlock {
    uint64_t low;
    uint64_t high;
};

__m128i bothOf(FreeBlock words) {
    return _mm_set_epi64x(static_cast<int64_t>(words.high), static_cast<int64_t>(words.low));
}

FreeBlock wordsOf(__m128i both) {
    return {static_cast<uint64_t>(_mm_cvtsi128_si64(both)),
            static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(both, both)))};
}

/// Both words in one aligned store of 16 bytes, which a processor with AVX makes at once (`start` asks for one): a
/// thread that reads them meanwhile (`readBoth`) finds the words before or after it, and the exchange of `free` never
/// lands between the two.
void hold(FreeBlock* block, FreeBlock words) {
    asm volatile("movdqa %[both], %[block]" : [block] "=m"(*block) : [both] "x"(bothOf(words)));
}

/// Ends the process when a list of free blocks leads to an address that is no free block of its size, as after a write
/// into a freed block: handing it out would give one block to two owners, or memory that is no block at all.
[[noreturn, gnu::noinline, gnu::cold]] void damaged(const void* block) {
    char line[160];
    std::snprintf(line, sizeof line,
                  "the heap is damaged: a list of free blocks leads to %p, which is no free block of its size; the "
                  "process ends",
                  block);
    heap_front::tell(line);
    for (;;) TerminateProcess(GetCurrentProcess(), static_cast<UINT>(STATUS_HEAP_CORRUPTION));
}

/// The accesses of blocks that may fault, each as its instruction and the place where it goes on after a fault, between
/// two marks that the linker puts around all of them, since it orders the parts of a section by the names after the
/// '$'.
extern "C" const uintptr_t relaymeshHeapReadsBegin[];
extern "C" const uintptr_t relaymeshHeapReadsEnd[];
asm(R"(
    .section .rdata$relaymesh_heap_reads_a,"dr"
    .p2align 4
relaymeshHeapReadsBegin:
    .section .rdata$relaymesh_heap_reads_z,"dr"
    .p2align 4
relaymeshHeapReadsEnd:
    .text
)");

/// Both words of a block in one aligned load of 16 bytes, which a processor with AVX makes at once, as `hold` stores
/// them: a thread that reads them while another changes them finds the words before or after the change, never half
/// of each. False where no memory is committed: `skipUnreadWord` ends a fault of the load with nothing read, so nothing
/// is paid until a load faults.
bool readBoth(const FreeBlock* block, FreeBlock& words) {
    __m128i both;
    bool read;
    asm volatile(R"(
    movb $0, %[read]
1:  movdqa %[block], %[both]
    movb $1, %[read]
2:
    .pushsection .rdata$relaymesh_heap_reads_m,"dr"
    .p2align 4
    .quad 1b, 2b
    .popsection
)"
                 : [both] "=x"(both), [read] "=&r"(read)
                 : [block] "m"(*block)
                 : "memory");
    words = wordsOf(both);
    return read;
}

/// The first of the process's handlers of exceptions, from `start` on: only a fault of `readBoth` or `exchanged`
/// goes on, past the access; any other exception passes.
LONG WINAPI skipUnreadWord(EXCEPTION_POINTERS* exception) {
    CONTEXT& context = *exception->ContextRecord;
    if (exception->ExceptionRecord->ExceptionCode != EXCEPTION_ACCESS_VIOLATION) return EXCEPTION_CONTINUE_SEARCH;
    for (const uintptr_t* read = relaymeshHeapReadsBegin; read < relaymeshHeapReadsEnd; read += 2) {
        if (context.Rip != read[0]) continue;
        context.Rip = read[1];
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

/// Whether the block held `before` and holds `after` now, changed at once by one locked exchange of 16 bytes; false,
/// with nothing changed, when it held other words or is no longer committed (`skipUnreadWord` goes on past the
/// exchange, as though it had failed).
bool exchanged(FreeBlock* block, FreeBlock before, FreeBlock after) {
    bool done = false;
    asm volatile(R"(
1:  lock cmpxchg16b %[words]
    sete %[done]
2:
    .pushsection .rdata$relaymesh_heap_reads_m,"dr"
    .p2align 4
    .quad 1b, 2b
    .popsection
)"
                 : [words] "+m"(*block), [done] "+r"(done), "+a"(before.low), "+d"(before.high)
                 : "b"(after.low), "c"(after.high)
                 : "cc", "memory");
    return done;
}

/// What the shared level knows of a span. Written under the lock of its size, or of the spans at rest while it serves
/// none.
struct Span {
    FreeBlock* free;  ///< Its blocks that no thread keeps.
    Span* next;       ///< Among the spans of its size that have blocks to give, or among those at rest.
    Span* previous;
    uint32_t out;  ///< Blocks with their owners, in threads' caches or among the batches of its size.
    bool listed;   ///< among the spans of its size that have blocks to give
    bool committed;
};

/// What `free` reads of a span without a lock, to tell a block given out from another address: apart from `Span`,
/// which changes all the time, so that reading it does not contend with those changes.
struct SpanShape {
    std::atomic<uint32_t> carved;  ///< Its blocks given out once at least; the rest of the span was never touched.
    /// The size class that it serves, 0 for none, in the low byte; above it, how many times it began and ended serving
    /// one, so that a reader without a lock sees that the span changed under it. That count is the span's time in the
    /// coding of its blocks, so it has 56 bits: a span that came to rest and served again 500,000 times a second, as
    /// fast as one thread makes one do, would take more than 2,000 years to wrap it.
    std::atomic<uint64_t> serving;
};

constexpr uint64_t kClassBits = 0xFF;
constexpr uint64_t kServingOnce = kClassBits + 1;

constexpr size_t classServed(uint64_t serving) {
    return serving & kClassBits;
}

/// Under the lock of the size that it begins or ends to serve. The count goes up at both; once a cycle would do as
/// well, since the word would still change at every rest and serve, and no two times of serving would share a count.
void serve(SpanShape& shape, size_t sizeClass) {
    const uint64_t before = shape.serving.load(std::memory_order_relaxed);
    shape.serving.store((before & ~kClassBits) + kServingOnce + sizeClass, std::memory_order_release);
}

/// A list of spans linked through `next` and `previous`.
struct SpanList {
    Span* first = nullptr;
    Span* last = nullptr;

    void append(Span& span) {
        span.next = nullptr;
        span.previous = last;
        (last ? last->next : first) = &span;
        last = &span;
    }
    void prepend(Span& span) {
        span.previous = nullptr;
        span.next = first;
        (first ? first->previous : last) = &span;
        first = &span;
    }
    void remove(Span& span) {
        (span.previous ? span.previous->next : first) = span.next;
        (span.next ? span.next->previous : last) = span.previous;
    }
};

/// Whole batches pass between threads as they are, up to 64 KiB of each size; beyond those, blocks go back to their
/// spans, one by one, which is what lets a span come free.
constexpr size_t kBytesPassed = 64 * 1024;
constexpr size_t kMostBatchesPassed = kBytesPassed / (kBatches[kSmallest] * bytesOf(kSmallest));

constexpr size_t batchesPassed(size_t sizeClass) {
    return kBytesPassed / (batchOf(sizeClass) * bytesOf(sizeClass));
}

/// The blocks of one size that no thread keeps: a few batches, and the spans that hold the rest.
struct alignas(64) SharedBlocks {
    SRWLOCK lock = SRWLOCK_INIT;
    std::array<FreeBlock*, kMostBatchesPassed> batches{};  ///< each of `batchOf` blocks
    size_t batchCount = 0;
    SpanList giving;       ///< Spans with free blocks or blocks never given out.
    Span* idle = nullptr;  ///< The one span of `giving` whose blocks are all free, last of them, if there is one.
};

/// A thread's list of one size: its blocks stand in the thread's record, in the clear, the one freed last at the top,
/// so that neither `malloc` nor `free` waits on a block's words to learn where the list goes on; their words only mark
/// them free. They lead on by their words only once they go to the others. Each place holds a block's offset in the
/// range, and above it the words that the block held as it came to the list, folded into 32 bits under a key of the
/// process (`Kept`, `foldOf`), which a write that changes them keeps only once in 2^32: so `malloc` compares them,
/// rather than decipher the words again.
struct BlocksOfOneSize {
    uint32_t count = 0;
    uint32_t taken = 0;  ///< times that the thread took blocks of this size from the others
};

/// The most blocks that a thread's list of a size holds: twice a batch, and past it a refill of a list of one from a
/// span whose free blocks are at most twice as many as a take asks for, and the free after it.
constexpr size_t roomOf(size_t sizeClass) {
    return 2 * batchOf(sizeClass) + 2;
}

/// Where each size's list lies among the places of a thread's record, and how many there are.
constexpr std::array<uint32_t, kClasses + 1> kFirstPlaces = [] {
    std::array<uint32_t, kClasses + 1> first{};
    for (size_t sizeClass = kSmallest; sizeClass < kClasses; ++sizeClass)
        first[sizeClass + 1] = first[sizeClass] + static_cast<uint32_t>(roomOf(sizeClass));
    return first;
}();

struct ThreadBlocks {
    std::array<BlocksOfOneSize, kClasses> sizes{};
    std::atomic<int64_t> bytesGivenOut{0};  ///< Less those that this thread took back, which others may have given.
    ThreadBlocks* nextThread = nullptr;
    ThreadBlocks* previousThread = nullptr;
    UniqueHandle thread;  ///< signalled once the thread is gone, also when it was ended without its end

    /// The blocks of a size's list, oldest first, which lie right after the record (`Kept`).
    [[nodiscard]] uint64_t* listOf(size_t sizeClass) {
        return reinterpret_cast<uint64_t*>(this + 1) + kFirstPlaces[sizeClass];
    }
};
constexpr size_t kRecordBytes = sizeof(ThreadBlocks) + kFirstPlaces[kClasses] * sizeof(uint64_t);
static_assert(sizeof(ThreadBlocks) % alignof(uint64_t) == 0);

struct Range {
    std::byte* base = nullptr;
    Span* spans = nullptr;  ///< one for each span of the range, committed by the system as they are first touched
    SpanShape* shapes = nullptr;
    std::array<SharedBlocks, kClasses> shared{};

    SRWLOCK restLock = SRWLOCK_INIT;
    SpanList resting;  ///< Spans that serve no size, the committed ones first.
    size_t restingCommitted = 0;
    size_t spansMade = 0;
    std::atomic<size_t> spansCommitted{0};

    SRWLOCK threadsLock = SRWLOCK_INIT;
    ThreadBlocks* threads = nullptr;
    ThreadBlocks* nextToCheck = nullptr;          ///< where the search for threads ended without their end goes on
    std::atomic<int64_t> bytesOfEndedThreads{0};  ///< and of blocks that went past a thread's own

    [[nodiscard]] bool holds(const void* block) const {
        return reinterpret_cast<uintptr_t>(block) - reinterpret_cast<uintptr_t>(base) < kRangeBytes;
    }
    [[nodiscard]] size_t offsetOf(const void* block) const {
        return static_cast<size_t>(static_cast<const std::byte*>(block) - base);
    }
    [[nodiscard]] Span& spanOf(const void* block) const { return spans[offsetOf(block) / kSpanBytes]; }
    [[nodiscard]] SpanShape& shapeOf(const Span& span) const { return shapes[&span - spans]; }
    [[nodiscard]] std::byte* startOf(const Span& span) const {
        return base + static_cast<size_t>(&span - spans) * kSpanBytes;
    }
    [[nodiscard]] uint64_t servingOf(const void* block) const {
        return shapes[offsetOf(block) / kSpanBytes].serving.load(std::memory_order_relaxed);
    }
    [[nodiscard]] size_t classOfBlock(const void* block) const { return classServed(servingOf(block)); }
    /// What a free block's words code for where it leads: its offset, or `kLeadsNowhere` for none.
    [[nodiscard]] uint32_t codeOf(const FreeBlock* block) const {
        static_assert(kRangeBytes <= uint64_t{1} << 32);
        return block ? static_cast<uint32_t>(offsetOf(block)) : kLeadsNowhere;
    }
    [[nodiscard]] FreeBlock* blockAt(uint32_t code) const {
        return code == kLeadsNowhere ? nullptr : reinterpret_cast<FreeBlock*>(base + code);
    }
};

/// A block of a thread's list as its place holds it: where it lies, and its words folded into 32 bits (`foldOf`), which
/// a write that changes them keeps only once in 2^32, however it is chosen.
class Kept {
public:
    Kept(const Range& range, const FreeBlock* block, FreeBlock words)
        : place_{range.codeOf(block) | uint64_t{foldOf(words)} << 32} {}
    explicit Kept(uint64_t place) : place_{place} {}

    [[nodiscard]] uint64_t place() const { return place_; }
    [[nodiscard]] FreeBlock* block(const Range& range) const { return range.blockAt(static_cast<uint32_t>(place_)); }
    /// Compares where the blocks lie and not their folds, which would change nothing: a block that a killed thread
    /// leaves in two places of its list is a copy of one place, with the same fold.
    [[nodiscard]] bool isBlockOf(Kept other) const { return static_cast<uint32_t>(place_ ^ other.place_) == 0; }
    /// Whether the block holds words whose part is what it held as it came.
    [[nodiscard]] bool heldBy(FreeBlock words) const { return foldOf(words) == place_ >> 32; }

private:
    static uint32_t foldOf(FreeBlock words) { return small_blocks::foldOf(words.low, words.high); }

    uint64_t place_;
};

/// Set once by `start`, before any block is given out; never freed, since blocks may be freed until the end.
constinit Range* g_range = nullptr;

/// Whether a block of a list of its size may be read: it lies in a span that serves that size, which is committed.
bool mayRead(const Range& range, const FreeBlock* block, size_t sizeClass) {
    return range.holds(block) && range.classOfBlock(block) == sizeClass;
}

/// What memory that is not committed reads as: a free block, or none.
enum class Gone : bool { readsAsTaken, readsAsFree };

/// A span's time as a span of this size would show it, for a block of a list of this size: its `serving` word with that
/// size class in place of its own, which is that word itself while it serves the size. So a block that lies in a span
/// of another size, or in another time of its span than when it was freed, has another place.
constexpr uint64_t timeAs(uint64_t serving, size_t sizeClass) {
    return (serving & ~kClassBits) | sizeClass;
}

/// The place of a block of a list of this size.
Place placeInList(const Range& range, const FreeBlock* block, size_t sizeClass) {
    return {range.codeOf(block), timeAs(range.servingOf(block), sizeClass)};
}

/// The words of a free block of a list of this size that leads to `next`, null at the end of its list.
FreeBlock freeWords(const Range& range, const FreeBlock* block, size_t sizeClass, const FreeBlock* next) {
    return wordsOf(freeWordsAt(placeInList(range, block, sizeClass), range.codeOf(next)));
}

/// Whether a block's words are those of a free block at this place; `words` are what the block holds, and `next` the
/// offset of the block that they lead to. They are read at once, since the thread that keeps a free block may change
/// them meanwhile, and through `readBoth`, since a link that was written over may lead to a span that is not
/// committed, and a span may be decommitted while a stale pointer is looked at.
bool readsAsFree(const FreeBlock* block, Place place, Gone gone, FreeBlock& words, uint32_t& next) {
    next = kLeadsNowhere;
    if (!readBoth(block, words)) return gone == Gone::readsAsFree;
    return readsAsFreeAt(bothOf(words), place, next);
}

/// A block of a list of free blocks of its size, seen to be one: where it leads, and its words.
struct Followed {
    FreeBlock* next;
    FreeBlock words;
};

/// Ends the process when the block is no free block of its list's size.
Followed follow(const Range& range, const FreeBlock* block, size_t sizeClass) {
    if (!range.holds(block)) damaged(block);
    FreeBlock words;
    uint32_t next;
    if (!readsAsFree(block, placeInList(range, block, sizeClass), Gone::readsAsTaken, words, next)) damaged(block);
    return {range.blockAt(next), words};
}

/// The block that a block of a list of free blocks of its size leads to, once the block is seen to be one; the process
/// ends when it is no such block.
FreeBlock* followed(const Range& range, const FreeBlock* block, size_t sizeClass) {
    return follow(range, block, sizeClass).next;
}

/// Ends the process unless the block of a thread's list is a free block of the list's size that holds the words that it
/// held as it came to the list, as `malloc` sees them.
void expectKept(const Range& range, Kept kept, size_t sizeClass) {
    FreeBlock* const block = kept.block(range);
    if (!kept.heldBy(follow(range, block, sizeClass).words)) damaged(block);
}

/// Links a block of a list of this size to the next and marks it free with that link.
void setNext(const Range& range, FreeBlock* block, const FreeBlock* next, size_t sizeClass) {
    hold(block, freeWords(range, block, sizeClass, next));
}

/// Blocks of one size class linked one after another as they come, the first one first.
class Chain {
public:
    Chain(const Range& range, size_t sizeClass) : range_{range}, sizeClass_{sizeClass} {}

    void append(FreeBlock* block) {
        if (last_) {
            setNext(range_, last_, block, sizeClass_);
        } else {
            first_ = block;
        }
        last_ = block;
    }
    /// The first, with the last one's link ending the chain; null when there is none.
    FreeBlock* close() {
        if (last_) setNext(range_, last_, nullptr, sizeClass_);
        return first_;
    }

private:
    const Range& range_;
    size_t sizeClass_;
    FreeBlock* first_ = nullptr;
    FreeBlock* last_ = nullptr;
};

/// The first block of a list that holds one at least, taken off it.
FreeBlock* takeFirst(const Range& range, FreeBlock*& first, size_t sizeClass) {
    FreeBlock* const block = first;
    first = followed(range, block, sizeClass);
    return block;
}

/// The block of a thread's list that `malloc` hands out, taken off it: the one below the top, which is the block freed
/// last. The top is not handed out while it is the top, so that a second free of it that comes late finds it free. A
/// block below that is the top again was freed again after a write over its words: handed out, it would stay at the
/// top, and a free of it by its new owner would have it stand twice in the list. Inline, so that `malloc` makes no call
/// for most blocks.
[[gnu::always_inline]] FreeBlock* takeSecond(const Range& range, ThreadBlocks& own, size_t sizeClass) {
    BlocksOfOneSize& kept = own.sizes[sizeClass];
    uint64_t* const list = own.listOf(sizeClass);
    const uint32_t top = kept.count - 1;
    const Kept handed{list[top - 1]};
    FreeBlock* const block = handed.block(range);
    if (handed.isBlockOf(Kept{list[top]})) damaged(block);
    FreeBlock words;
    if (!readBoth(block, words) || !handed.heldBy(words)) damaged(block);
    list[top - 1] = list[top];
    // A thread ended in between leaves the top twice in its list, which `soundPart` sees.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    kept.count = top;
    return block;
}

/// Ends the process unless `blocks` is a chain of exactly `count` free blocks of the size. A freed block that was
/// written over and freed again may stand in a list twice, which then leads back into itself.
void expectChain(const Range& range, const FreeBlock* blocks, size_t sizeClass, size_t count) {
    for (size_t seen = 0; seen < count; ++seen) blocks = followed(range, blocks, sizeClass);
    if (blocks) damaged(blocks);
}

/// Null until the thread's first block; `kThreadEnded` once its end gave its blocks to the others.
constinit thread_local ThreadBlocks* t_blocks = nullptr;

/// A thread keeps blocks of its own from its first block on, since blocks that it took one at a time while others
/// took theirs would lie among theirs, and sharing cache lines with them, for as long as it uses them. So that a quiet
/// one, such as the reader of an idle TCP channel, keeps little, its first blocks of each size come a few at a time.
constexpr uint32_t kFirstBatch = 4;
ThreadBlocks* const kThreadEnded = reinterpret_cast<ThreadBlocks*>(alignof(ThreadBlocks));

/// Only the thread that owns `bytes` changes it.
void count(std::atomic<int64_t>& bytes, int64_t change) {
    bytes.store(bytes.load(std::memory_order_relaxed) + change, std::memory_order_relaxed);
}

// The spans at rest, which serve no size.

/// Null when the range is full or no memory is to be had.
Span* wakeSpan(Range& range, size_t sizeClass) {
    AcquireSRWLockExclusive(&range.restLock);
    Span* span = range.resting.first;
    if (span) {
        range.resting.remove(*span);
        if (span->committed) --range.restingCommitted;
    } else if (range.spansMade < kSpans) {
        span = &range.spans[range.spansMade++];
        span->committed = false;
    }
    if (span && !span->committed) {
        if (VirtualAlloc(range.startOf(*span), kSpanBytes, MEM_COMMIT, PAGE_READWRITE)) {
            span->committed = true;
            range.spansCommitted.fetch_add(1, std::memory_order_relaxed);
        } else {
            range.resting.append(*span);
            span = nullptr;
        }
    }
    ReleaseSRWLockExclusive(&range.restLock);
    if (!span) return nullptr;
    span->free = nullptr;
    span->out = 0;
    span->listed = false;
    range.shapeOf(*span).carved.store(0, std::memory_order_relaxed);
    serve(range.shapeOf(*span), sizeClass);
    return span;
}

void decommit(Range& range, Span& span) {
    VirtualFree(range.startOf(span), kSpanBytes, MEM_DECOMMIT);
    span.committed = false;
    range.spansCommitted.fetch_sub(1, std::memory_order_relaxed);
}

/// Under the lock of its size, for a span whose blocks have all come back: each of those carved, once, is in its list.
/// A block that a write after free had come back twice would count another that is still in use, which the span would
/// then give out again.
void restSpan(Range& range, Span& span) {
    SpanShape& shape = range.shapeOf(span);
    expectChain(range, span.free, classServed(shape.serving.load(std::memory_order_relaxed)),
                shape.carved.load(std::memory_order_relaxed));
    serve(shape, 0);
    AcquireSRWLockExclusive(&range.restLock);
    if (range.restingCommitted < kSpansKeptCommitted) {
        ++range.restingCommitted;
        range.resting.prepend(span);
    } else {
        decommit(range, span);
        range.resting.append(span);
    }
    ReleaseSRWLockExclusive(&range.restLock);
}

// The shared level of each size.

/// Under the lock of the size: up to `wanted` blocks, linked, from the first span of the size that has any; null when
/// the range is full.
FreeBlock* takeFromSpans(Range& range, size_t sizeClass, size_t wanted, size_t& taken) {
    SharedBlocks& shared = range.shared[sizeClass];
    Span* span = shared.giving.first;
    if (!span && (span = wakeSpan(range, sizeClass))) {
        shared.giving.append(*span);
        span->listed = true;
    }
    if (!span) return nullptr;
    if (span == shared.idle) shared.idle = nullptr;

    FreeBlock* first = nullptr;
    const uint32_t room = blocksPerSpan(sizeClass);
    std::atomic<uint32_t>& carvedSoFar = range.shapeOf(*span).carved;
    uint32_t carved = carvedSoFar.load(std::memory_order_relaxed);
    // All of the span's free blocks at once, without reading them under the lock, when they are not many more than
    // wanted: they were freed by other threads, so each read could wait for another processor's cache. The thread
    // checks each as it takes it.
    if (const uint32_t free = carved - span->out; wanted > 1 && free > 0 && free <= 2 * wanted) {
        first = std::exchange(span->free, nullptr);
        taken = free;
    } else {
        Chain chain{range, sizeClass};
        for (; taken < wanted && span->free; ++taken) chain.append(takeFirst(range, span->free, sizeClass));
        for (std::byte* const start = range.startOf(*span); taken < wanted && carved < room; ++taken, ++carved) {
            chain.append(reinterpret_cast<FreeBlock*>(start + carved * bytesOf(sizeClass)));
        }
        first = chain.close();
        // After the marks, for the reader of `classIfGivenOut`.
        carvedSoFar.store(carved, std::memory_order_release);
    }
    span->out += static_cast<uint32_t>(taken);
    if (!span->free && carved == room) {
        shared.giving.remove(*span);
        span->listed = false;
    }
    return first;
}

/// Under the lock of the size: `count` blocks, linked and marked free, back to their spans, where each counts once.
/// They are all seen to be so before the first goes back. A block that comes back to a span that counts none of its
/// blocks out came back before, after a write over its words had a second free taken: counted again, it would leave
/// the span's count wrapped and the block in its list twice.
void giveToSpans(Range& range, size_t sizeClass, FreeBlock* blocks, size_t count) {
    expectChain(range, blocks, sizeClass, count);
    SharedBlocks& shared = range.shared[sizeClass];
    while (FreeBlock* const block = blocks) {
        blocks = followed(range, block, sizeClass);
        Span& span = range.spanOf(block);
        if (span.out == 0) damaged(block);
        setNext(range, block, span.free, sizeClass);
        span.free = block;
        if (--span.out == 0) {
            if (span.listed) shared.giving.remove(span);
            if (shared.idle) {
                restSpan(range, span);
            } else {
                // Kept as the last choice of its size, so that a size whose blocks all come back time and again does
                // not wake and rest a span each time.
                shared.idle = &span;
                shared.giving.append(span);
                span.listed = true;
            }
        } else if (!span.listed) {
            shared.giving.append(span);
            span.listed = true;
        }
    }
}

struct Taken {
    FreeBlock* first = nullptr;
    size_t count = 0;
};

/// Up to `wanted` blocks, linked: a whole batch that another thread passed, or blocks from the spans; none when the
/// range is full or the process ends.
Taken takeBlocks(Range& range, size_t sizeClass, size_t wanted) {
    Taken taken;
    if (processEnds()) return taken;
    SharedBlocks& shared = range.shared[sizeClass];
    AcquireSRWLockExclusive(&shared.lock);
    if (wanted == batchOf(sizeClass) && shared.batchCount > 0) {
        --shared.batchCount;
        taken = {shared.batches[shared.batchCount], batchOf(sizeClass)};
    } else {
        taken.first = takeFromSpans(range, sizeClass, wanted, taken.count);
    }
    ReleaseSRWLockExclusive(&shared.lock);
    return taken;
}

/// How blocks given to the others go: a whole batch may be kept for a thread to take.
enum class Passing : uint8_t { asBatch, toSpans };

/// Blocks, linked and marked free, `count` of them: kept as a batch while there is room, else back to their spans.
/// What is given once the process ends stays unused.
void giveBlocks(Range& range, size_t sizeClass, FreeBlock* blocks, size_t count, Passing passing = Passing::asBatch) {
    if (processEnds()) return;
    SharedBlocks& shared = range.shared[sizeClass];
    AcquireSRWLockExclusive(&shared.lock);
    if (passing == Passing::asBatch && count == batchOf(sizeClass) && shared.batchCount < batchesPassed(sizeClass)) {
        shared.batches[shared.batchCount++] = blocks;
    } else {
        giveToSpans(range, sizeClass, blocks, count);
    }
    ReleaseSRWLockExclusive(&shared.lock);
}

/// The batches kept for other threads, back to their spans, and the span kept idle to rest.
void returnBatches(Range& range, size_t sizeClass) {
    SharedBlocks& shared = range.shared[sizeClass];
    AcquireSRWLockExclusive(&shared.lock);
    for (; shared.batchCount > 0; --shared.batchCount)
        giveToSpans(range, sizeClass, shared.batches[shared.batchCount - 1], batchOf(sizeClass));
    if (Span* const idle = std::exchange(shared.idle, nullptr)) {
        shared.giving.remove(*idle);
        idle->listed = false;
        restSpan(range, *idle);
    }
    ReleaseSRWLockExclusive(&shared.lock);
}

// The threads' own caches.

/// Whether the block at `place - 1` of a list stands again above it, up to `top`: a thread ended in the middle of a
/// change of its list (taking a block, or moving the list down as it gives the oldest to the others) may leave one
/// block in two places, and a chain that holds a block twice leads back into itself.
bool standsAbove(const uint64_t* list, size_t place, size_t top, Kept kept) {
    return std::any_of(list + place, list + top, [kept](uint64_t above) { return kept.isBlockOf(Kept{above}); });
}

/// Who gives a thread's lists to the others: the thread itself, at its end or on `_heapmin`, which finds them as it
/// left them, or another thread, for a thread that was ended without its end (by `TerminateThread`), which may have
/// been anywhere in a change of its lists.
enum class Giver : bool { itsThread, anotherThread };

/// Whether the block at `place - 1` of a thread's list stands there once and is a free block of the list's size; and,
/// where its own thread gives it, holds the words that it held as it came to the list, as `malloc` finds them. A thread
/// ended in the middle of a change may have linked its oldest blocks to go to the others, with words that a fold kept
/// before does not fit, and not yet moved its list down.
bool standsSoundly(const Range& range, const uint64_t* list, size_t place, size_t top, size_t sizeClass, Giver giver) {
    const Kept kept{list[place - 1]};
    const FreeBlock* const block = kept.block(range);
    FreeBlock words;
    uint32_t next;
    return block && !standsAbove(list, place, top, kept) && mayRead(range, block, sizeClass) &&
           readsAsFree(block, placeInList(range, block, sizeClass), Gone::readsAsTaken, words, next) &&
           (giver == Giver::anotherThread || kept.heldBy(words));
}

/// The blocks of a thread's list that may be given to the others, linked, the newest first. Where its own thread gives
/// them, a block that does not stand soundly was written after it was freed, and ends the process as `malloc` ends it.
/// Where another thread gives them, the list is given only down to the first such block, and at most as many as it
/// counted (`standsSoundly`).
Taken soundPart(const Range& range, ThreadBlocks& own, size_t sizeClass, Giver giver) {
    const uint64_t* const list = own.listOf(sizeClass);
    const size_t top = std::min<size_t>(own.sizes[sizeClass].count, roomOf(sizeClass));
    Chain chain{range, sizeClass};
    size_t sound = 0;
    for (size_t place = top; place > 0; --place) {
        FreeBlock* const block = Kept{list[place - 1]}.block(range);
        if (!standsSoundly(range, list, place, top, sizeClass, giver)) {
            if (giver == Giver::itsThread) damaged(block);
            break;
        }
        chain.append(block);
        ++sound;
    }
    return {chain.close(), sound};
}

/// Gives all that a thread keeps to the others. Each list leaves the thread's record before its blocks go, so that a
/// thread ended in between leaves them unused rather than in its record, from where they would go a second time.
void giveAllKept(Range& range, ThreadBlocks& own, Giver giver) {
    for (size_t sizeClass = kSmallest; sizeClass < kClasses; ++sizeClass) {
        const Taken blocks = soundPart(range, own, sizeClass, giver);
        own.sizes[sizeClass] = {};
        std::atomic_signal_fence(std::memory_order_seq_cst);
        giveBlocks(range, sizeClass, blocks.first, blocks.count, Passing::toSpans);
    }
}

/// Under the lock of the threads. A record lies on the process heap, since the C runtime's heap is the one that this
/// module serves; each that `newRecord` makes ends here.
void forget(Range& range, ThreadBlocks& own) {
    if (range.nextToCheck == &own) range.nextToCheck = own.nextThread;
    (own.previousThread ? own.previousThread->nextThread : range.threads) = own.nextThread;
    if (own.nextThread) own.nextThread->previousThread = own.previousThread;
    range.bytesOfEndedThreads.fetch_add(own.bytesGivenOut.load(std::memory_order_relaxed));
    own.~ThreadBlocks();
    HeapFree(GetProcessHeap(), 0, &own);
}

/// Under the lock of the threads: takes back the caches of a few threads that were ended without their end (by
/// `TerminateThread`), which left their records behind. Each new record checks the next few, so that the search
/// stays ahead of the records that such threads leave.
void takeBackFromKilledThreads(Range& range, const ThreadBlocks& asking) {
    constexpr int kChecks = 4;
    for (int checked = 0; checked < kChecks; ++checked) {
        if (!range.nextToCheck) range.nextToCheck = range.threads;
        ThreadBlocks* const other = range.nextToCheck;
        if (!other) return;
        range.nextToCheck = other->nextThread;
        if (other == &asking || WaitForSingleObject(other->thread.get(), 0) != WAIT_OBJECT_0) continue;
        giveAllKept(range, *other, Giver::anotherThread);
        forget(range, *other);
    }
}

/// The record of a thread that has none yet; null when there is no memory for it or the process ends.
[[gnu::noinline]] ThreadBlocks* newRecord(Range& range) {
    if (processEnds()) return nullptr;
    void* const record = HeapAlloc(GetProcessHeap(), 0, kRecordBytes);
    if (!record) return nullptr;
    auto* const own = new (record) ThreadBlocks{};
    own->thread.reset(OpenThread(SYNCHRONIZE, FALSE, GetCurrentThreadId()));

    AcquireSRWLockExclusive(&range.threadsLock);
    own->nextThread = range.threads;
    if (range.threads) range.threads->previousThread = own;
    range.threads = own;
    takeBackFromKilledThreads(range, *own);
    ReleaseSRWLockExclusive(&range.threadsLock);

    t_blocks = own;
    return own;
}

/// Null when the thread does not keep blocks: it has ended, or there is no memory for its record.
ThreadBlocks* threadBlocks(Range& range) {
    if (ThreadBlocks* const own = t_blocks) return own == kThreadEnded ? nullptr : own;
    return newRecord(range);
}

/// Blocks from the others for a thread's list of a size that holds one block or none, until it holds two at least;
/// false when no more are to be had. The block that it holds stays at the top, once it is seen to hold the words that
/// it came with still. Apart from `allocateSmall`, so that the way of most blocks keeps nothing on the stack.
[[gnu::noinline]] bool refill(Range& range, ThreadBlocks& own, size_t sizeClass) {
    BlocksOfOneSize& kept = own.sizes[sizeClass];
    uint64_t* const list = own.listOf(sizeClass);
    do {
        const size_t wanted = kept.taken++ < 2 ? kFirstBatch : batchOf(sizeClass);
        const Taken taken = takeBlocks(range, sizeClass, std::min(wanted, batchOf(sizeClass)));
        if (!taken.first) return false;
        const bool holdsOne = kept.count > 0;
        const uint64_t top = list[0];
        if (holdsOne) expectKept(range, Kept{top}, sizeClass);
        // Handed out in the order in which they came.
        FreeBlock* block = taken.first;
        for (size_t place = taken.count; place > 0; --place) {
            const Followed from = follow(range, block, sizeClass);
            list[place - 1] = Kept{range, block, from.words}.place();
            block = from.next;
        }
        if (block) damaged(block);
        if (holdsOne) list[taken.count] = top;
        kept.count += static_cast<uint32_t>(taken.count);
    } while (kept.count < 2);
    return true;
}

/// A block straight from the others, for a thread that keeps none.
[[gnu::noinline]] FreeBlock* takeOne(Range& range, size_t sizeClass) {
    FreeBlock* taken = takeBlocks(range, sizeClass, 1).first;
    if (!taken) return nullptr;
    range.bytesOfEndedThreads.fetch_add(static_cast<int64_t>(bytesOf(sizeClass)));
    return takeFirst(range, taken, sizeClass);
}

void* allocateSmall(Range& range, size_t sizeClass) {
    ThreadBlocks* const own = threadBlocks(range);
    FreeBlock* block;
    if (!own) {
        if (!(block = takeOne(range, sizeClass))) return nullptr;
    } else {
        // Not the top of the list, which is the block that the thread freed last, if it freed one since the list was
        // refilled: a second free of it, which another thread may have begun at once with the thread's own but not
        // come to yet, is to find it free still.
        if (own->sizes[sizeClass].count < 2 && !refill(range, *own, sizeClass)) return nullptr;
        block = takeSecond(range, *own, sizeClass);
        count(own->bytesGivenOut, static_cast<int64_t>(bytesOf(sizeClass)));
    }
    // Neither word tells the owner anything of the list, and the block no longer counts as free.
    hold(block, {});
    return block;
}

/// What `classIfGivenOut` saw of a block given out, for `free` to change.
struct Seen {
    Place place;
    FreeBlock words;
};

/// Marks a block given out free, leading to `next`, in one exchange of the words that `classIfGivenOut` saw: of two
/// threads that free one block at once, one changes them and the other finds them changed, and refuses the block.
/// `words` are then the block's.
bool markFree(const Range& range, FreeBlock* block, const Seen& seen, const FreeBlock* next, FreeBlock& words) {
    words = wordsOf(freeWordsAt(seen.place, range.codeOf(next)));
    return exchanged(block, seen.words, words);
}

/// A block freed on a thread that keeps no blocks yet, or no more. Only the exchange may follow the check of the
/// block's words, since what comes between lets another thread free the block and take it again, which puts the words
/// back: so the thread's record, whose making calls the system, is made once the block is its own, and the block is
/// then the one block of its empty list.
[[gnu::noinline]] bool releaseWithoutRecord(Range& range, FreeBlock* freed, size_t sizeClass, const Seen& seen) {
    FreeBlock words;
    if (!markFree(range, freed, seen, nullptr, words)) return false;
    ThreadBlocks* const own = t_blocks == kThreadEnded ? nullptr : threadBlocks(range);
    if (!own) {
        range.bytesOfEndedThreads.fetch_sub(static_cast<int64_t>(bytesOf(sizeClass)));
        giveBlocks(range, sizeClass, freed, 1);
        return true;
    }
    count(own->bytesGivenOut, -static_cast<int64_t>(bytesOf(sizeClass)));
    own->listOf(sizeClass)[0] = Kept{range, freed, words}.place();
    own->sizes[sizeClass].count = 1;
    return true;
}

/// False, and nothing changes, when another thread changed the block since `classIfGivenOut` saw it.
bool releaseSmall(Range& range, FreeBlock* freed, size_t sizeClass, const Seen& seen) {
    ThreadBlocks* const own = t_blocks;
    if (!own || own == kThreadEnded) return releaseWithoutRecord(range, freed, sizeClass, seen);

    // The freed block's words lead to the block below it, which no malloc follows; but where a block freed twice after
    // a write over its words stands twice in lists, a list that goes to the others then leads on past its count.
    BlocksOfOneSize& kept = own->sizes[sizeClass];
    uint64_t* const list = own->listOf(sizeClass);
    FreeBlock words;
    if (!markFree(range, freed, seen, kept.count > 0 ? Kept{list[kept.count - 1]}.block(range) : nullptr, words))
        return false;
    count(own->bytesGivenOut, -static_cast<int64_t>(bytesOf(sizeClass)));
    list[kept.count] = Kept{range, freed, words}.place();
    // A thread ended here counts the block only once its place holds it.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    const size_t batch = batchOf(sizeClass);
    if (++kept.count < 2 * batch) return true;

    // The newest stay, since they are the likeliest to be in the cache; the oldest go to the others, each seen to be
    // free, with the words that it came with, before its words lead on. A batch as a rule, but for a list that a refill
    // left longer.
    const size_t givenCount = kept.count - batch;
    Chain given{range, sizeClass};
    for (size_t place = givenCount; place > 0; --place) {
        const Kept oldest{list[place - 1]};
        expectKept(range, oldest, sizeClass);
        given.append(oldest.block(range));
    }
    std::copy(list + givenCount, list + kept.count, list);
    kept.count = static_cast<uint32_t>(batch);
    giveBlocks(range, sizeClass, given.close(), givenCount);
    return true;
}

/// A span that serves no size may be decommitted, so a block's words are read only once its span's size says that it
/// serves one; and since it may come to rest and be decommitted meanwhile, they are read through `readBoth`, and
/// the span's size is read again after it, since the span may serve another size by then.
/// The size class of a block given out now, as `free` finds it, and what it saw there; 0 for any other address of the
/// range.
size_t classIfGivenOut(const Range& range, const void* block, Seen& seen) {
    const size_t offset = range.offsetOf(block);
    const SpanShape& shape = range.shapes[offset / kSpanBytes];
    const uint64_t serving = shape.serving.load(std::memory_order_acquire);
    const size_t sizeClass = classServed(serving);
    if (sizeClass == 0) return 0;
    const uint64_t within = offset % kSpanBytes;
    const uint64_t index = (within * kReciprocals[sizeClass]) >> 32;
    if (index * bytesOf(sizeClass) != within || index >= shape.carved.load(std::memory_order_acquire)) return 0;
    // Memory that is gone reads as a free block, so a stale pointer is refused.
    seen.place = {static_cast<uint32_t>(offset), timeAs(serving, sizeClass)};
    uint32_t next;
    const bool free =
        readsAsFree(static_cast<const FreeBlock*>(block), seen.place, Gone::readsAsFree, seen.words, next);
    if (free || shape.serving.load(std::memory_order_acquire) != serving) return 0;
    return sizeClass;
}

/// Whether the processor changes and reads both words of a block at once: it exchanges 16 bytes, and it has AVX, with
/// which an aligned load or store of 16 bytes is made at once; and whether it codes them (`free_words.h`).
bool changesAndCodesBothWordsAtOnce() {
    unsigned eax, ebx, ecx, edx;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_CMPXCHG16B) && (ecx & bit_AVX) && hasAesInstructions();
}

}  // namespace

bool start() noexcept {
    // The range's own record and those of its spans, in pages of their own, which the system gives zeroed: what a span
    // that was never used holds.
    constexpr size_t kRecordBytes = (sizeof(Range) + alignof(Span) - 1) / alignof(Span) * alignof(Span);
    constexpr size_t kRecordsBytes = kRecordBytes + kSpans * (sizeof(Span) + sizeof(SpanShape));
    if (!changesAndCodesBothWordsAtOnce()) {
        heap_front::tell(
            "the heap's front end stands aside: the processor cannot change and code 16 bytes at once (it lacks "
            "cmpxchg16b, AVX or AES)");
        return false;
    }
    if (!startCoding()) return false;
    UniquePages base{VirtualAlloc(nullptr, kRangeBytes, MEM_RESERVE, PAGE_NOACCESS)};
    UniquePages records{base ? VirtualAlloc(nullptr, kRecordsBytes, MEM_COMMIT, PAGE_READWRITE) : nullptr};
    if (!records || !AddVectoredExceptionHandler(TRUE, skipUnreadWord)) return false;
    auto* const range = new (records.release()) Range{};
    range->base = static_cast<std::byte*>(base.release());
    range->spans = reinterpret_cast<Span*>(reinterpret_cast<std::byte*>(range) + kRecordBytes);
    range->shapes = reinterpret_cast<SpanShape*>(range->spans + kSpans);
    g_range = range;
    return true;
}

void* allocate(size_t size) noexcept {
    Range* const blocks = g_range;
    if (size > kLargest || !blocks) return nullptr;
    const size_t sizeClass = classOf(size);
    void* const block = allocateSmall(*blocks, sizeClass);
    // A fresh block holds nothing of its owner yet, and the bytes past the size asked lie within its last 32.
    constexpr size_t kTail = kSmallest * kStep;
    static_assert(kStep <= kTail);
    if (block) std::memset(static_cast<std::byte*>(block) + bytesOf(sizeClass) - kTail, 0, kTail);
    return block;
}

bool holds(const void* block) noexcept {
    const Range* const blocks = g_range;
    return blocks && blocks->holds(block);
}

size_t sizeIfGivenOut(const void* block) noexcept {
    Seen seen;
    return bytesOf(classIfGivenOut(*g_range, block, seen));
}

bool release(void* block) noexcept {
    Range& range = *g_range;
    Seen seen;
    const size_t sizeClass = classIfGivenOut(range, block, seen);
    return sizeClass != 0 && releaseSmall(range, static_cast<FreeBlock*>(block), sizeClass, seen);
}

void threadEnds() noexcept {
    Range* const range = g_range;
    ThreadBlocks* const own = std::exchange(t_blocks, kThreadEnded);
    if (!range || !own || own == kThreadEnded || processEnds()) return;
    giveAllKept(*range, *own, Giver::itsThread);
    AcquireSRWLockExclusive(&range->threadsLock);
    forget(*range, *own);
    ReleaseSRWLockExclusive(&range->threadsLock);
}

void minimise() noexcept {
    Range* const range = g_range;
    if (!range || processEnds()) return;
    if (ThreadBlocks* const own = t_blocks; own && own != kThreadEnded) giveAllKept(*range, *own, Giver::itsThread);
    for (size_t sizeClass = kSmallest; sizeClass < kClasses; ++sizeClass) returnBatches(*range, sizeClass);
    AcquireSRWLockExclusive(&range->restLock);
    for (Span* span = range->resting.first; span && span->committed; span = span->next) decommit(*range, *span);
    // The decommitted ones are now all of the list; the order of the committed ones first still holds.
    range->restingCommitted = 0;
    ReleaseSRWLockExclusive(&range->restLock);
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

size_t bytesCommitted() noexcept {
    const Range* const blocks = g_range;
    return blocks ? blocks->spansCommitted.load(std::memory_order_relaxed) * kSpanBytes : 0;
}

}  // namespace CORE::small_blocks
