// The front end in a process that loads the library late: the blocks made before it stay the heap's, and the jumps to
// it stay when the library is unloaded again. Before the library comes, the C runtime's functions are Wine's heap, so
// here each misuse meets the heap and then the front end in one program: they must answer alike.
#include <gmock/gmock.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/deadline.h"
#include "tests/support/files.h"
#include "tests/wine/heap_front/heap_front.h"

namespace {

TEST_ROLE(loadLate) {
    HEAP_EXPECT(!heap_front::isOn());
    std::vector<char*> earlier;
    for (size_t size : {16, 100, 1000, 5000}) {
        earlier.push_back(static_cast<char*>(std::malloc(size)));
        std::memset(earlier.back(), 'e', size);
    }

    const HMODULE library = LoadLibraryW(support::besideProgram(L"relaymesh.dll").c_str());
    HEAP_EXPECT(library && heap_front::isOn());
    HEAP_EXPECT(_msize(earlier[1]) == 100);
    char* const moved = static_cast<char*>(std::realloc(earlier[1], 50));
    HEAP_EXPECT(moved && _msize(moved) == 64 && moved[49] == 'e');
    earlier[1] = moved;
    for (char* block : earlier) std::free(block);
    HEAP_EXPECT(_heapchk() == _HEAPOK);

    FreeLibrary(library);
    HEAP_EXPECT(!GetModuleHandleW(L"relaymesh.dll") && heap_front::isOn());
    const size_t before = heap_front::bytesInUse();
    void* const block = std::malloc(100);
    HEAP_EXPECT(heap_front::bytesInUse() == before + 112);
    std::free(block);
    return 0;
}

TEST(HeapFront, BlocksFromBeforeStayTheHeapsAndTheJumpsOutliveTheLibrary) {
    auto child = heap_front::withoutHeapCheck("loadLate");
    EXPECT_EQ(child.wait(), 0u) << child.readLine(0).value_or("");
}

/// When the start of one of the C runtime's heap functions holds other bytes than those that the front end may replace
/// (here `_expand` ends at once), it stands aside, changes nothing, and says why.
TEST_ROLE(siteDiffers) {
    HEAP_EXPECT(!heap_front::isOn());
    constexpr size_t kJumpBytes = 14;
    const HMODULE runtime = GetModuleHandleW(L"ucrtbase.dll");
    auto* const expand = reinterpret_cast<uint8_t*>(GetProcAddress(runtime, "_expand"));
    const auto* const malloc = reinterpret_cast<const uint8_t*>(GetProcAddress(runtime, "malloc"));
    std::array<uint8_t, kJumpBytes> expandBefore, mallocBefore;
    std::memcpy(expandBefore.data(), expand, kJumpBytes);
    std::memcpy(mallocBefore.data(), malloc, kJumpBytes);

    DWORD protection;
    HEAP_EXPECT(VirtualProtect(expand, kJumpBytes, PAGE_EXECUTE_READWRITE, &protection));
    constexpr uint8_t kReturn = 0xC3;
    expand[0] = kReturn;
    HMODULE library = nullptr;
    const std::string said = heap_front::standardErrorDuring(
        [&] { library = LoadLibraryW(support::besideProgram(L"relaymesh.dll").c_str()); });
    std::memcpy(expand, expandBefore.data(), kJumpBytes);

    HEAP_EXPECT(library && !heap_front::isOn());
    HEAP_EXPECT(std::memcmp(malloc, mallocBefore.data(), kJumpBytes) == 0);
    HEAP_EXPECT(said.find("stands aside") != std::string::npos && said.find("_expand") != std::string::npos);
    void* const block = std::malloc(100);
    HEAP_EXPECT(_msize(block) == 100);
    std::free(block);
    return 0;
}

TEST(HeapFront, StandsAsideWhereTheBytesToReplaceDiffer) {
    auto child = heap_front::withoutHeapCheck("siteDiffers");
    EXPECT_EQ(child.wait(), 0u) << child.readLine(0).value_or("");
}

/// A module that the loader tells of a thread's end after the front end frees a block of the thread there: the block
/// goes back to its span, as those of any thread that ended, and the front end keeps nothing for a thread that ends, so
/// that `_heapmin` gives the span back.
/// What `frees_at_thread_end` offers, loaded before the library and so told of a thread's end after the front end;
/// null when either does not load or the front end is not on.
using FreeAtThreadEnd = void (*)(void* block);

FreeAtThreadEnd loadBeforeTheFrontEnd() {
    const HMODULE freeing = LoadLibraryW(support::besideProgram(L"frees_at_thread_end.dll").c_str());
    if (!freeing || !LoadLibraryW(support::besideProgram(L"relaymesh.dll").c_str()) || !heap_front::isOn())
        return nullptr;
    return reinterpret_cast<FreeAtThreadEnd>(reinterpret_cast<void*>(GetProcAddress(freeing, "freeAtThreadEnd")));
}

TEST_ROLE(freedAfterTheThreadsEnd) {
    constexpr size_t kSize = 944;  // of no other block
    const FreeAtThreadEnd freeAtThreadEnd = loadBeforeTheFrontEnd();
    HEAP_EXPECT(freeAtThreadEnd);

    struct Start {
        FreeAtThreadEnd freeAtThreadEnd;
        void* block = nullptr;
    } start{freeAtThreadEnd};
    const CORE::UniqueHandle ending{CreateThread(
        nullptr, 0,
        [](void* start) -> DWORD {
            auto& own = *static_cast<Start*>(start);
            own.block = std::malloc(kSize);
            own.freeAtThreadEnd(own.block);
            return 0;
        },
        &start, 0, nullptr)};
    HEAP_EXPECT(ending && WaitForSingleObject(ending.get(), support::kDeadlineMs) == WAIT_OBJECT_0);
    HEAP_EXPECT(start.block);
    _heapmin();
    MEMORY_BASIC_INFORMATION memory{};
    HEAP_EXPECT(VirtualQuery(start.block, &memory, sizeof memory) && memory.State == MEM_RESERVE);
    return 0;
}

TEST(HeapFront, TakesBackABlockFreedAfterTheThreadsEnd) {
    auto child = heap_front::withoutHeapCheck("freedAfterTheThreadsEnd");
    EXPECT_EQ(child.wait(), 0u) << child.readLine(0).value_or("");
}

/// A size that no other block of the process has: once its blocks are all back, no span serves it.
constexpr size_t kLateSize = 848;

/// Threads that take and free blocks of the size all the time, far more than the threads pass to one another, so
/// that blocks come and go from their spans under the lock of the size. Each block is tagged with its owner while it
/// is theirs: one given to two owners at once, or twice to one, shows another's tag.
class Churn {
public:
    static constexpr size_t kThreads = 4;

    Churn() {
        for (size_t index = 0; index < kThreads; ++index) threads_[index] = std::thread{[this, index] { run(index); }};
    }
    /// The spans that the threads' blocks lay in, once they have stopped.
    std::vector<uintptr_t> stop() {
        over_ = true;
        std::vector<uintptr_t> spans;
        for (size_t index = 0; index < kThreads; ++index) {
            threads_[index].join();
            spans.insert(spans.end(), spans_[index].begin(), spans_[index].end());
        }
        return spans;
    }
    [[nodiscard]] uint64_t misowned() const { return misowned_; }

private:
    static constexpr size_t kHeld = 256;

    void run(size_t index) {
        std::vector<uint64_t*> held(kHeld);
        std::vector<uintptr_t>& spans = spans_[index];
        spans.reserve(4096);
        for (uint64_t round = 0; !over_; ++round) {
            const uint64_t tag = (uint64_t{index} << 48 | round) * kHeld;
            for (size_t i = 0; i < kHeld; ++i) {
                held[i] = static_cast<uint64_t*>(std::malloc(kLateSize));
                held[i][2] = tag + i;  // past the words that a free block holds
                if (std::find(spans.begin(), spans.end(), heap_front::spanOf(held[i])) == spans.end())
                    spans.push_back(heap_front::spanOf(held[i]));
            }
            for (size_t i = 0; i < kHeld; ++i) {
                if (held[i][2] != tag + i) ++misowned_;
                std::free(held[i]);
            }
        }
    }

    std::array<std::thread, kThreads> threads_;
    std::array<std::vector<uintptr_t>, kThreads> spans_;
    std::atomic<bool> over_{false};
    std::atomic<uint64_t> misowned_{0};
};

/// A thread that takes blocks of the size and gives them to `frees_at_thread_end`, which frees them after the front
/// end has ended the thread's caches: each goes to its span at once.
struct Ending {
    static constexpr size_t kBlocks = 64;
    FreeAtThreadEnd freeAtThreadEnd;
    std::array<void*, kBlocks> blocks{};

    static DWORD WINAPI run(void* context) {
        auto& ending = *static_cast<Ending*>(context);
        for (void*& block : ending.blocks) {
            block = std::malloc(kLateSize);
            ending.freeAtThreadEnd(block);
        }
        return 0;
    }
};

/// Whether a span still serves the size: it is committed, and no block of another size is given out in it, as `_msize`
/// of each address tells. A span that came to rest may serve another size by now.
bool servesOnlyTheSize(uintptr_t span) {
    MEMORY_BASIC_INFORMATION memory{};
    if (VirtualQuery(reinterpret_cast<void*>(span), &memory, sizeof memory) && memory.State == MEM_RESERVE)
        return false;
    constexpr uintptr_t kStep = 16;
    for (uintptr_t at = span; at < span + heap_front::kSpanBytes; at += kStep) {
        const size_t size = _msize(reinterpret_cast<void*>(at));
        if (size != SIZE_MAX && size != kLateSize) return false;
    }
    return true;
}

/// Waves of threads that free their blocks after their end, while other threads take and free blocks of that size.
/// The spans of the size lose no block and give none twice: no block has two owners, and each span comes to rest once
/// all are freed, so that `_heapmin` decommits it. (A span that lost a block, or counts one twice, never comes to rest,
/// or ends the process when it does; a block in a list twice ends it when it is taken the second time.)
TEST_ROLE(lateFreesWhileOthersTakeAndFree) {
    constexpr int kWaves = 40;
    constexpr size_t kEndingAtOnce = 8;
    const FreeAtThreadEnd freeAtThreadEnd = loadBeforeTheFrontEnd();
    HEAP_EXPECT(freeAtThreadEnd);
    std::vector<uintptr_t> spans;
    spans.reserve(kWaves * kEndingAtOnce * Ending::kBlocks);
    Churn churn;
    bool ended = true;
    for (int wave = 0; wave < kWaves && ended; ++wave) {
        std::array<Ending, kEndingAtOnce> endings;
        std::array<CORE::UniqueHandle, kEndingAtOnce> threads;
        std::array<HANDLE, kEndingAtOnce> handles{};
        for (size_t i = 0; i < kEndingAtOnce; ++i) {
            endings[i].freeAtThreadEnd = freeAtThreadEnd;
            threads[i].reset(CreateThread(nullptr, 0, Ending::run, &endings[i], 0, nullptr));
            handles[i] = threads[i].get();
        }
        ended = std::all_of(handles.begin(), handles.end(), [](HANDLE thread) { return thread; }) &&
                WaitForMultipleObjects(kEndingAtOnce, handles.data(), TRUE, support::kDeadlineMs) == WAIT_OBJECT_0;
        for (const Ending& ending : endings) {
            for (void* const block : ending.blocks) spans.push_back(heap_front::spanOf(block));
        }
    }
    const std::vector<uintptr_t> churned = churn.stop();
    HEAP_EXPECT(ended);
    HEAP_EXPECT(churn.misowned() == 0);
    spans.insert(spans.end(), churned.begin(), churned.end());
    std::sort(spans.begin(), spans.end());
    spans.erase(std::unique(spans.begin(), spans.end()), spans.end());

    _heapmin();
    const auto keptServing = std::count_if(spans.begin(), spans.end(), servesOnlyTheSize);
    if (keptServing == 0) return 0;
    support::tellParent(std::to_string(keptServing) + " of " + std::to_string(spans.size()) +
                        " spans of the size did not come to rest");
    return 1;
}

TEST(HeapFront, BlocksFreedAfterTheirThreadsEndGoBackWhileOthersTakeAndFree) {
    const auto [said, exitCode, lines] =
        heap_front::runToItsEnd([] { return heap_front::withoutHeapCheck("lateFreesWhileOthersTakeAndFree"); });
    EXPECT_EQ(exitCode, 0u) << testing::PrintToString(said) << lines;
}

/// The heap that a role meets: Wine's, or the front end before it, which loading the library puts in place.
bool meetsTheFrontEnd(const support::Arguments& args) {
    if (args.empty() || args[0] != L"front end") return false;
    LoadLibraryW(support::besideProgram(L"relaymesh.dll").c_str());
    return true;
}

const support::Arguments kWinesHeap{L"heap"};
const support::Arguments kFrontEnd{L"front end"};

/// What a pointer that is no block given out is made from; `holder` stays in use, `contents` bytes of it filled.
struct NoBlock {
    void* pointer;
    const char* holder = nullptr;
    size_t contents = 0;
};

constexpr char kFill = 'h';
constexpr size_t kLargeBlock = 5000;

NoBlock freedBlock(size_t size) {
    void* const block = std::malloc(size);
    std::memset(block, kFill, size);
    std::free(block);
    return {block};
}

NoBlock insideBlock(size_t size) {
    auto* const block = static_cast<char*>(std::malloc(size));
    std::memset(block, kFill, size);
    return {block + 16, block, size};
}

NoBlock blockOfTheProcessHeap(size_t size) {
    auto* const block = static_cast<char*>(HeapAlloc(GetProcessHeap(), 0, size));
    std::memset(block, kFill, size);
    return {block, block, size};
}

struct Pointer {
    const char* what;
    NoBlock (*make)(size_t size);
    size_t size;
};

// clang-format off
constexpr Pointer kNoBlocks[] = {
    {"a freed block of 32 bytes", freedBlock, 32},         {"a freed block of 100 bytes", freedBlock, 100},
    {"a freed block of 1024 bytes", freedBlock, 1024},     {"a freed large block", freedBlock, kLargeBlock},
    {"the inside of a block of 32 bytes", insideBlock, 32}, {"the inside of a block of 100 bytes", insideBlock, 100},
    {"the inside of a block of 1024 bytes", insideBlock, 1024},
    {"the inside of a large block", insideBlock, kLargeBlock},
    {"a block of the process's heap", blockOfTheProcessHeap, 300},
};
// clang-format on

/// The result, as NULL, -1 or "a block", and what the call said with the last error and `errno`.
std::string answer(const char* result) {
    return std::string{result} + ", last error " + std::to_string(GetLastError()) + ", errno " + std::to_string(errno);
}

std::string blockOrNull(void* block) {
    return answer(block ? "a block" : "NULL");
}

struct Call {
    const char* what;
    std::string (*call)(void* pointer);
    const char* refused;  ///< as the heap refuses what is no block given out
};

// clang-format off
constexpr Call kCalls[] = {
    {"free", [](void* pointer) { std::free(pointer); return answer("nothing"); }, "nothing, last error 87, errno 0"},
    {"_expand to 0", [](void* pointer) { return blockOrNull(_expand(pointer, 0)); }, "NULL, last error 87, errno 0"},
    {"_expand to 100", [](void* pointer) { return blockOrNull(_expand(pointer, 100)); },
     "NULL, last error 87, errno 0"},
    {"_msize", [](void* pointer) { return answer(_msize(pointer) == SIZE_MAX ? "-1" : "a size"); },
     "-1, last error 87, errno 0"},
    {"realloc to 200", [](void* pointer) { return blockOrNull(std::realloc(pointer, 200)); },
     "NULL, last error 87, errno 0"},
    {"realloc to 2000", [](void* pointer) { return blockOrNull(std::realloc(pointer, 2000)); },
     "NULL, last error 87, errno 0"},
    {"_recalloc to 200", [](void* pointer) { return blockOrNull(_recalloc(pointer, 1, 200)); },
     "NULL, last error 87, errno 12"},
    {"_recalloc to 2000", [](void* pointer) { return blockOrNull(_recalloc(pointer, 1, 2000)); },
     "NULL, last error 87, errno 12"},
};
// clang-format on

/// Whether the `count` bytes at `from` still hold what the test filled them with.
bool stillFilled(const char* from, size_t count) {
    return std::all_of(from, from + count, [](char byte) { return byte == kFill; });
}

constexpr size_t kAlignment = 64;

// How `_aligned_realloc` refuses: a block freed already, as the heap refuses it, or what is no aligned block at all.
const std::string kRefusedAsFreed = "NULL, last error 87, errno 0";
const std::string kRefusedAsNoAlignedBlock = "NULL, last error 0, errno " + std::to_string(EINVAL);

/// `_aligned_realloc` finds the block of `malloc` that holds an aligned block in the word below it, and refuses the
/// pointer unless that word leads back to it, and a size of 0 as well. In a block freed already, the word holds the
/// holder still, which the heap then refuses as freed, or whatever the heap keeps there now.
std::optional<std::string> alignedReallocOfAFreedBlock(size_t size, size_t to) {
    auto* const freed = static_cast<void**>(_aligned_malloc(size, kAlignment));
    void* const holder = freed[-1];
    _aligned_free(freed);
    const bool leadsToTheHolder = freed[-1] == holder;
    SetLastError(0);
    errno = 0;
    const std::string said = blockOrNull(_aligned_realloc(freed, to, kAlignment));
    if (said == (leadsToTheHolder && to != 0 ? kRefusedAsFreed : kRefusedAsNoAlignedBlock)) return std::nullopt;
    return "a freed aligned block of " + std::to_string(size) + " bytes: " + said;
}

/// Inside an aligned block in use, the word below holds its contents: bytes, or the address of another block in use,
/// which must stay as it is.
std::optional<std::string> alignedReallocOfTheInside(size_t size, size_t to, bool leadsToABlock) {
    constexpr size_t kOther = 100;
    auto* const other = static_cast<char*>(std::malloc(kOther));
    std::memset(other, kFill, kOther);
    const size_t otherSize = _msize(other);
    auto* const inUse = static_cast<char*>(_aligned_malloc(size, kAlignment));
    std::memset(inUse, kFill, size);
    char* const inside = inUse + kAlignment;
    if (leadsToABlock) std::memcpy(inside - sizeof other, &other, sizeof other);
    SetLastError(0);
    errno = 0;
    const std::string said = blockOrNull(_aligned_realloc(inside, to, kAlignment));
    const bool kept =
        stillFilled(inUse, kAlignment - sizeof other) && stillFilled(other, kOther) && _msize(other) == otherSize;
    _aligned_free(inUse);
    std::free(other);
    if (said == kRefusedAsNoAlignedBlock && kept) return std::nullopt;
    return "the inside of an aligned block of " + std::to_string(size) + " bytes" +
           (leadsToABlock ? " below which lies a block's address: " : ": ") + said +
           (kept ? "" : ", and a block changed");
}

/// A size of 0 is refused too, and the block stays as it was, to be grown later.
std::optional<std::string> alignedReallocToNothing(size_t size) {
    auto* const aligned = static_cast<char*>(_aligned_malloc(size, kAlignment));
    std::memset(aligned, kFill, size);
    SetLastError(0);
    errno = 0;
    const std::string said = blockOrNull(_aligned_realloc(aligned, 0, kAlignment));
    auto* const grown = static_cast<char*>(_aligned_realloc(aligned, size + 1, kAlignment));
    const bool kept = grown && stillFilled(grown, size);
    _aligned_free(grown);
    if (said == kRefusedAsNoAlignedBlock && kept) return std::nullopt;
    return "an aligned block of " + std::to_string(size) + " bytes: " + said + (kept ? "" : ", and it was not kept");
}

void alignedReallocOfWhatIsNoAlignedBlock(std::vector<std::string>& failures) {
    const auto tell = [&](const std::optional<std::string>& failure, size_t to) {
        if (failure) failures.push_back("_aligned_realloc to " + std::to_string(to) + " of " + *failure);
    };
    for (const size_t size : {size_t{32}, size_t{200}, size_t{1000}, kLargeBlock}) {
        for (const size_t to : {0, 300, 3000}) {
            tell(alignedReallocOfAFreedBlock(size, to), to);
            tell(alignedReallocOfTheInside(size + kAlignment, to, false), to);
            tell(alignedReallocOfTheInside(size + kAlignment, to, true), to);
        }
        tell(alignedReallocToNothing(size), 0);
    }
}

/// Each call of the C runtime with each kind of pointer that is no block given out, and `_aligned_realloc` of what is
/// no aligned block, as the heap answers them: nothing changes, not even the block that holds the pointer,
/// and the heap goes on as before.
TEST_ROLE(misuse) {
    const bool frontEnd = meetsTheFrontEnd(args);
    HEAP_EXPECT(heap_front::isOn() == frontEnd);
    std::vector<std::string> failures;
    for (const Pointer& pointer : kNoBlocks) {
        for (const Call& call : kCalls) {
            const NoBlock made = pointer.make(pointer.size);
            SetLastError(0);
            errno = 0;
            const std::string said = call.call(made.pointer);
            const bool holderKept = stillFilled(made.holder, made.contents);
            if (said != call.refused || !holderKept) {
                failures.push_back(std::string{call.what} + " of " + pointer.what + ": " + said +
                                   (holderKept ? "" : ", and its block changed"));
            }
        }
    }
    alignedReallocOfWhatIsNoAlignedBlock(failures);
    for (size_t size = 16; size <= 2048; size += 16) {
        void* const first = std::malloc(size);
        void* const second = std::malloc(size);
        if (!first || !second || first == second) failures.push_back("two mallocs of " + std::to_string(size));
        std::free(first);
        std::free(second);
    }
    for (const std::string& failure : failures) support::tellParent(failure);
    return failures.empty() ? 0 : 1;
}

TEST(HeapFront, AnswersWhatIsNoBlockAsTheHeap) {
    for (const support::Arguments& heap : {kWinesHeap, kFrontEnd}) {
        auto child = heap_front::withoutHeapCheck("misuse", heap);
        std::vector<std::string> said;
        while (const auto line = child.readLine()) said.push_back(*line);
        EXPECT_EQ(child.wait(), 0u) << support::narrow(heap[0]);
        EXPECT_THAT(said, testing::IsEmpty()) << support::narrow(heap[0]);
    }
}

/// What a use after free finds: the block that it freed last, the one freed before it, to which the front end links
/// it, a block in use, one that another thread freed and keeps, memory that is no block, and blocks of its own to
/// free after the write.
struct Scene {
    uintptr_t* freed;
    uintptr_t freedBefore;
    uintptr_t* inUse;
    uintptr_t freedElsewhere;
    uintptr_t noBlock;
    std::span<void*> spares;
};

/// What a use after free writes into the first two words of the block that it freed last, as one who may read them
/// and who knows how the front end links and marks free blocks, or used to.
struct Write {
    const wchar_t* what;
    void (*write)(const Scene& scene);
};

/// Far beyond the blocks that the heap has made, where it has committed nothing.
uintptr_t farBeyond(const uintptr_t* block) {
    constexpr uintptr_t kFar = uintptr_t{1} << 30;
    return reinterpret_cast<uintptr_t>(block) + kFar;
}

/// The secret that marks once were, as far as a freed block tells it.
uintptr_t secretOfTheMark(const Scene& scene) {
    return scene.freed[1] ^ reinterpret_cast<uintptr_t>(scene.freed);
}

/// The freed block's link led to the block freed before it; a link coded by exclusive or with anything leads to
/// `target` once it is changed by what the two addresses differ in.
uintptr_t relinkedTo(const Scene& scene, uintptr_t target) {
    return scene.freed[0] ^ scene.freedBefore ^ target;
}

// clang-format off
constexpr Write kWrites[] = {
    {L"zeros, and a second free", [](const Scene& scene) {
        scene.freed[0] = scene.freed[1] = 0;
        std::free(scene.freed);
    }},
    {L"a block in use, marked free as the freed block is", [](const Scene& scene) {
        scene.inUse[1] = secretOfTheMark(scene) ^ reinterpret_cast<uintptr_t>(scene.inUse);
        scene.freed[0] = reinterpret_cast<uintptr_t>(scene.inUse);
    }},
    {L"another address", [](const Scene& scene) { scene.freed[0] = scene.noBlock; }},
    {L"a block that another thread keeps", [](const Scene& scene) { scene.freed[0] = scene.freedElsewhere; }},
    {L"a block in use, linked as the freed block is", [](const Scene& scene) {
        scene.inUse[1] = secretOfTheMark(scene) ^ reinterpret_cast<uintptr_t>(scene.inUse);
        scene.freed[0] = relinkedTo(scene, reinterpret_cast<uintptr_t>(scene.inUse));
    }},
    {L"a block that another thread keeps, linked as the freed block is", [](const Scene& scene) {
        scene.freed[0] = relinkedTo(scene, scene.freedElsewhere);
    }},
    {L"memory that is not committed, linked as the freed block is", [](const Scene& scene) {
        scene.freed[0] = relinkedTo(scene, farBeyond(scene.freed));
    }},
    // Enough frees after it that the thread passes its oldest blocks on, where the batches that threads pass to one
    // another are full already, so that they go back to their spans.
    {L"zeros, a second free, and many more frees", [](const Scene& scene) {
        scene.freed[0] = scene.freed[1] = 0;
        std::free(scene.freed);
        for (void* const spare : scene.spares) std::free(spare);
    }},
};
// clang-format on

constexpr size_t kWrittenSize = 100;

/// After the write, blocks of that size are made, freed and made again, until the heap hands out what it must not: a
/// block twice, the block in use, or memory that is no block. Each is told; the heap may also end the process first.
TEST_ROLE(writeAfterFree) {
    const bool frontEnd = meetsTheFrontEnd(args);
    HEAP_EXPECT(heap_front::isOn() == frontEnd && args.size() == 2);
    const auto write =
        std::find_if(std::begin(kWrites), std::end(kWrites), [&](const Write& known) { return args[1] == known.what; });
    HEAP_EXPECT(write != std::end(kWrites));
    constexpr int kBlocks = 40;
    static std::array<std::byte, 4 * kWrittenSize> noBlock;
    // More than the 64 KiB of blocks of a size that threads pass to one another, twice: the first half fills those
    // batches before the scene, the second is the write's to free.
    constexpr size_t kSpares = 2 * 1024;
    std::vector<void*> spares(kSpares);
    for (void*& spare : spares) spare = std::malloc(kWrittenSize);
    for (void* const spare : std::span{spares}.first(kSpares / 2)) std::free(spare);

    std::atomic<uintptr_t> freedElsewhere{0}, takenElsewhere{0};
    support::Signal kept, takeAgain;
    std::thread other{[&] {
        void* const block = std::malloc(kWrittenSize);
        std::free(block);
        freedElsewhere = reinterpret_cast<uintptr_t>(block);
        kept.set();
        if (takeAgain.wait()) takenElsewhere = reinterpret_cast<uintptr_t>(std::malloc(kWrittenSize));
    }};
    HEAP_EXPECT(kept.wait());

    auto* const inUse = static_cast<uintptr_t*>(std::malloc(kWrittenSize));
    auto* const freedBefore = std::malloc(kWrittenSize);
    auto* const freed = static_cast<uintptr_t*>(std::malloc(kWrittenSize));
    std::free(freedBefore);
    std::free(freed);
    write->write({freed, reinterpret_cast<uintptr_t>(freedBefore), inUse, freedElsewhere,
                  reinterpret_cast<uintptr_t>(&noBlock[kWrittenSize]), std::span{spares}.last(kSpares / 2)});

    std::vector<uintptr_t> made;
    const auto takes = [&](uintptr_t at) {
        if (std::find(made.begin(), made.end(), at) != made.end()) support::tellParent("a block handed out twice");
        if (at == reinterpret_cast<uintptr_t>(inUse)) support::tellParent("the block in use handed out");
        if ((at >= reinterpret_cast<uintptr_t>(noBlock.data()) &&
             at < reinterpret_cast<uintptr_t>(noBlock.data() + noBlock.size())) ||
            at == farBeyond(freed))
            support::tellParent("memory that is no block handed out");
        made.push_back(at);
    };
    // Wine's heap keeps no blocks for a thread: there any free block may come.
    const auto makeBlocks = [&] {
        for (int block = 0; block < kBlocks; ++block) {
            const auto at = reinterpret_cast<uintptr_t>(std::malloc(kWrittenSize));
            if (frontEnd && at == freedElsewhere) support::tellParent("the block that another thread keeps handed out");
            takes(at);
        }
    };
    // Twice: a block that came to two lists may come back to both before it is taken again.
    makeBlocks();
    for (const uintptr_t block : made) std::free(reinterpret_cast<void*>(block));
    made.clear();
    takeAgain.set();
    other.join();
    takes(takenElsewhere);
    makeBlocks();
    return 0;
}

/// Wine's heap finds such writes when it checks itself, as in the suite (without the check it hands out the block in
/// use); the front end ends the process.
TEST(HeapFront, EndsTheProcessWhenAFreedBlockWasWrittenInto) {
    for (const Write& write : kWrites) {
        for (const support::Arguments& heap : {kWinesHeap, kFrontEnd}) {
            const std::string where = support::narrow(heap[0]) + ", " + support::narrow(write.what);
            const auto [said, exitCode, lines] = heap_front::runToItsEnd([&] {
                return heap == kFrontEnd ? heap_front::withoutHeapCheck("writeAfterFree", {heap[0], write.what})
                                         : heap_front::withHeapCheck("writeAfterFree", {heap[0], write.what});
            });
            EXPECT_THAT(said, testing::IsEmpty()) << where;
            if (heap == kFrontEnd) {
                EXPECT_EQ(exitCode, STATUS_HEAP_CORRUPTION) << where << ": " << lines;
                EXPECT_THAT(lines, testing::HasSubstr("the heap is damaged")) << where;
            }
        }
    }
}

}  // namespace
