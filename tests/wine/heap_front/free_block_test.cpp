// A free block's two words as a program meets them that reads and writes its own blocks, freed or not: what they tell
// of the front end's secrets, and what the front end makes of words written back into blocks; and a block that two
// threads free at once. Each case runs in a child without Wine's check of the heap, under which the front end stands
// aside.
#include <gmock/gmock.h>

#include <malloc.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/deadline.h"
#include "tests/wine/heap_front/heap_front.h"

extern "C" __declspec(dllimport) bool relaymeshHeapFrontIsOn();

namespace {

using heap_front::address;
using heap_front::inverseOf;
using heap_front::spanOf;
using heap_front::Words;
using heap_front::wordsOf;
using heap_front::write;

/// Two threads meet here before each step, spinning rather than waiting, so that both begin it at once.
class Rendezvous {
public:
    /// False when the other did not come by the deadline.
    bool meet() {
        const uint32_t meeting = arrived_.fetch_add(1) / 2 + 1;
        const ULONGLONG deadline = GetTickCount64() + support::kDeadlineMs;
        while (arrived_.load() < 2 * meeting) {
            if (GetTickCount64() > deadline) return false;
            YieldProcessor();
        }
        return true;
    }

private:
    std::atomic<uint32_t> arrived_{0};
};

/// What the two threads do between their frees and their takes.
enum class Between : bool { meeting, nothing };

/// One block freed by two threads at once, after which each takes one block of its size.
struct RacingFrees {
    size_t size = 0;
    Between between = Between::meeting;
    Rendezvous together;
    void* block = nullptr;
    std::array<bool, 2> refused{};
    std::array<void*, 2> taken{};
    std::atomic<bool> over{false};
};

/// A side's part of a round: the free, at once with the other side, and the one block taken then.
bool freeThenTake(RacingFrees& race, int side) {
    if (!race.together.meet()) return false;
    SetLastError(0);
    std::free(race.block);
    race.refused[side] = GetLastError() == ERROR_INVALID_PARAMETER;
    if (race.between == Between::meeting && !race.together.meet()) return false;
    race.taken[side] = std::malloc(race.size);
    return race.together.meet();
}

/// What went wrong in a round, if anything: exactly one of the frees is taken and the other refused, so the block goes
/// to one of the threads.
std::optional<std::string> raceFailure(const RacingFrees& race) {
    const int refused = race.refused[0] + race.refused[1];
    if (refused == 1 && race.taken[0] != race.taken[1]) return std::nullopt;
    return "a block of " + std::to_string(race.size) +
           " bytes freed by two threads at once: " + std::to_string(2 - refused) + " frees taken" +
           (race.taken[0] == race.taken[1] ? ", and the block went to both threads" : "");
}

/// Round after round, a block that this thread takes is freed by it and another thread at once, and then each takes
/// one block of that size.
TEST_ROLE(racingFrees) {
    HEAP_EXPECT(relaymeshHeapFrontIsOn() && args.size() == 1);
    constexpr int kRounds = 1000;
    RacingFrees race{.size = std::stoul(args[0])};
    std::thread other{[&] {
        while (freeThenTake(race, 1) && race.together.meet() && !race.over) {
        }
    }};
    std::optional<std::string> failure;
    for (int round = 0; round < kRounds && !failure; ++round) {
        race.block = std::malloc(race.size);
        if (!freeThenTake(race, 0)) {
            failure = "the other thread did not come";
            break;
        }
        failure = raceFailure(race);
        // Blocks that went to both stay with them, since the heap is no longer sound.
        if (!failure) {
            std::free(race.taken[0]);
            std::free(race.taken[1]);
        }
        race.over = failure || round + 1 == kRounds;
        if (!race.together.meet()) failure = "the other thread did not come";
    }
    other.join();
    if (failure) support::tellParent(*failure);
    return failure ? 1 : 0;
}

/// Round after round, two new threads free a block at once, and each takes one block of its size as soon as its free
/// returns. A new thread's free may begin microseconds late, after the other thread freed the block and took one: the
/// block that it finds must still be free, so the late free is refused rather than taken as a free of a live block.
TEST_ROLE(newThreadsRace) {
    HEAP_EXPECT(relaymeshHeapFrontIsOn() && args.size() == 1);
    constexpr int kRounds = 300;
    std::optional<std::string> failure;
    for (int round = 0; round < kRounds && !failure; ++round) {
        RacingFrees race{.size = std::stoul(args[0]), .between = Between::nothing};
        race.block = std::malloc(race.size);
        std::array<bool, 2> came{};
        std::thread first{[&] { came[0] = freeThenTake(race, 0); }};
        std::thread second{[&] { came[1] = freeThenTake(race, 1); }};
        first.join();
        second.join();
        failure = came[0] && came[1] ? raceFailure(race) : "a thread did not come";
        if (!failure) {
            std::free(race.taken[0]);
            std::free(race.taken[1]);
        }
    }
    if (failure) support::tellParent(*failure);
    return failure ? 1 : 0;
}

/// The block that a thread freed last stays at the top of its list while the thread takes blocks of its size (its words
/// were once written anew at each take). Another thread that asks for its size meanwhile finds a free block each time,
/// never words that read as a block in use.
TEST_ROLE(askedWhileRelinked) {
    HEAP_EXPECT(relaymeshHeapFrontIsOn() && args.size() == 1);
    const size_t size = std::stoul(args[0]);
    constexpr int kTakes = 50'000;
    std::vector<void*> taken;
    taken.reserve(kTakes);  // from the heap, before the block, so that it takes no block of the front end meanwhile
    std::atomic<void*> asked{nullptr};
    std::atomic<bool> done{false};
    std::atomic<uint64_t> questions{0}, sizes{0};
    std::thread asking{[&] {
        while (!done.load(std::memory_order_relaxed)) {
            void* const block = asked.load(std::memory_order_relaxed);
            if (!block) continue;
            if (_msize(block) != SIZE_MAX) sizes.fetch_add(1, std::memory_order_relaxed);
            questions.fetch_add(1, std::memory_order_relaxed);
        }
    }};
    void* const freed = std::malloc(size);
    std::free(freed);
    asked = freed;
    const bool asks = support::eventually([&] { return questions.load() > 0; });
    for (int take = 0; take < kTakes; ++take) taken.push_back(std::malloc(size));
    done = true;
    asking.join();
    for (void* const block : taken) std::free(block);
    HEAP_EXPECT(asks);
    if (sizes > 0) {
        support::tellParent("a free block of " + std::to_string(size) + " bytes was sized " + std::to_string(sizes) +
                            " times of " + std::to_string(questions) + " while its thread took blocks of its size");
        return 1;
    }
    return 0;
}

TEST(HeapFrontFreeBlock, OfTwoFreesOfOneBlockAtOnceOneIsTaken) {
    for (const char* role : {"racingFrees", "newThreadsRace"}) {
        for (const wchar_t* size : {L"48", L"512"}) {
            auto child = heap_front::withoutHeapCheck(role, {size});
            const std::optional<std::string> said = child.readLine();
            EXPECT_EQ(child.wait(), 0u) << role << ": " << said.value_or("");
        }
    }
}

TEST(HeapFrontFreeBlock, TheBlockFreedLastReadsAsFreeWhileItsLinkIsWrittenAnew) {
    for (const wchar_t* size : {L"48", L"512"}) {
        auto child = heap_front::withoutHeapCheck("askedWhileRelinked", {size});
        const std::optional<std::string> said = child.readLine();
        EXPECT_EQ(child.wait(), 0u) << said.value_or("");
    }
}

/// A free whose exchange faults, as on a span that came to rest and was decommitted after the free read its words, is
/// refused as a block freed already, and nothing changes: here the block's page lets it be read but not written.
TEST_ROLE(exchangeFaults) {
    HEAP_EXPECT(relaymeshHeapFrontIsOn());
    constexpr size_t kSize = 720;  // a size that nothing else of the child takes
    void* const block = std::malloc(kSize);
    DWORD before;
    HEAP_EXPECT(VirtualProtect(block, kSize, PAGE_READONLY, &before));
    SetLastError(0);
    std::free(block);
    const DWORD error = GetLastError();
    HEAP_EXPECT(VirtualProtect(block, kSize, before, &before));
    HEAP_EXPECT(error == ERROR_INVALID_PARAMETER);
    HEAP_EXPECT(_msize(block) == kSize);
    std::free(block);
    HEAP_EXPECT(_msize(block) == static_cast<size_t>(-1));
    return 0;
}

TEST(HeapFrontFreeBlock, AFreeWhoseExchangeFaultsIsRefused) {
    auto child = heap_front::withoutHeapCheck("exchangeFaults");
    const std::optional<std::string> said = child.readLine();
    EXPECT_EQ(child.wait(), 0u) << said.value_or("");
}

/// A thread's first free makes the thread's record, which calls the system, and only after the block's words were
/// exchanged: here the making is held (records lie on the process heap, which is locked) while this thread frees the
/// block too and takes one. So this thread's free is refused, and the block goes to no second owner; had the record
/// come between the check and the exchange, this thread's free and malloc would have put the words back meanwhile.
TEST_ROLE(firstFreeOfAThread) {
    HEAP_EXPECT(relaymeshHeapFrontIsOn());
    constexpr size_t kSize = 560;  // a size that nothing else of the child takes
    void* const block = std::malloc(kSize);
    // A thread of the system's own, which takes no block before its free, as a thread of the C++ library would.
    struct Other {
        void* block;
        support::Signal ready, go;
        DWORD error = ~DWORD{0};
    } it{block};
    const CORE::UniqueHandle other{CreateThread(
        nullptr, 0,
        [](void* context) -> DWORD {
            auto& it = *static_cast<Other*>(context);
            it.ready.set();
            if (!it.go.wait()) return 0;
            SetLastError(0);
            std::free(it.block);
            it.error = GetLastError();
            return 0;
        },
        &it, 0, nullptr)};
    const HANDLE heap = GetProcessHeap();
    const bool started = it.ready.wait();
    HeapLock(heap);
    it.go.set();
    const bool takenByIt = support::eventually([&] { return _msize(block) == static_cast<size_t>(-1); });
    SetLastError(0);
    std::free(block);
    const DWORD ownError = GetLastError();
    void* const taken = std::malloc(kSize);
    HeapUnlock(heap);
    WaitForSingleObject(other.get(), support::kDeadlineMs);
    HEAP_EXPECT(started);
    HEAP_EXPECT(it.error == 0 && ownError == ERROR_INVALID_PARAMETER);
    HEAP_EXPECT(taken != block);
    HEAP_EXPECT(takenByIt);
    return 0;
}

TEST(HeapFrontFreeBlock, AThreadsFirstFreeTakesTheBlockBeforeTheThreadHasItsRecord) {
    auto child = heap_front::withoutHeapCheck("firstFreeOfAThread");
    const std::optional<std::string> said = child.readLine();
    EXPECT_EQ(child.wait(), 0u) << said.value_or("");
}

/// Blocks of a size, taken one after another until one is `wanted`, which is returned; all stay in `held`, which is
/// made large enough at first, from the heap, so that it takes no block of the front end meanwhile. Null when none
/// was among many.
void* takeUntil(size_t size, std::vector<void*>& held, const std::function<bool(const void*)>& wanted) {
    constexpr int kMostTaken = 8192;
    held.reserve(held.size() + kMostTaken);
    for (int taken = 0; taken < kMostTaken; ++taken) {
        held.push_back(std::malloc(size));
        if (wanted(held.back())) return held.back();
    }
    return nullptr;
}

/// A thread that has freed no block of a size yet ends its list with the first one that it frees, whose words lead
/// nowhere. Their first word was once the block's address coded with the secret of every link, which a program could
/// take from it and read every other link with, and so foretell which blocks come next.
TEST_ROLE(lastLink) {
    HEAP_EXPECT(relaymeshHeapFrontIsOn());
    std::array<void*, 4> blocks;
    for (void*& block : blocks) block = std::malloc(100);
    std::array<Words, blocks.size()> freed;
    std::thread{[&] {
        for (void* const block : blocks) std::free(block);
        for (size_t i = 0; i < blocks.size(); ++i) freed[i] = wordsOf(blocks[i]);
    }}.join();
    const uintptr_t secret = freed[0].first ^ address(blocks[0]);
    int read = 0;
    for (size_t i = 1; i < blocks.size(); ++i)
        read += (freed[i].first ^ address(blocks[i]) ^ secret) == address(blocks[i - 1]);
    HEAP_EXPECT(read == 0);
    return 0;
}

/// What marks once spread the link by, and its inverse, which the code showed: a mark was linear in its link, so a
/// link moved by the inverse made up for an address moved by one.
constexpr uint64_t kOldLinkSpread = 0x9E37'79B9'7F4A'7C15;

static_assert(kOldLinkSpread * inverseOf(kOldLinkSpread) == 1);

/// A freed block's words written into its live neighbour 32 bytes away, as they are and with the link moved to make up
/// for those 32 bytes: it stays a block in use, which `_msize` sizes and `free` takes.
TEST_ROLE(movedMark) {
    HEAP_EXPECT(relaymeshHeapFrontIsOn());
    constexpr size_t kSize = 32;
    std::array<void*, 64> held;
    for (void*& block : held) block = std::malloc(kSize);
    const auto isHeld = [&](uintptr_t at) {
        return std::find(held.begin(), held.end(), reinterpret_cast<void*>(at)) != held.end();
    };
    const auto freedAt = std::find_if(held.begin(), held.end(), [&](void* block) {
        return (address(block) & kSize) == 0 && isHeld(address(block) ^ kSize);
    });
    HEAP_EXPECT(freedAt != held.end());
    void* const freed = *freedAt;
    void* const neighbour = reinterpret_cast<void*>(address(freed) ^ kSize);
    std::free(freed);
    const Words words = wordsOf(freed);
    constexpr uint64_t kMoved = kSize * inverseOf(kOldLinkSpread);
    for (const uint64_t link : {words.first, words.first + kMoved, words.first - kMoved}) {
        write(neighbour, {link, words.second});
        HEAP_EXPECT(_msize(neighbour) == kSize);
    }
    SetLastError(0);
    std::free(neighbour);
    HEAP_EXPECT(GetLastError() == 0);
    for (void* const block : held) {
        if (block != freed && block != neighbour) std::free(block);
    }
    return 0;
}

/// A span's blocks of one size, and what lies where one of them lay once the span serves the next size: the old pair
/// of that block written into the live block that now covers it, or a free block of the next size.
struct Replay {
    const wchar_t* what;
    size_t size, nextSize;
    bool nextIsFree;
};

// clang-format off
constexpr Replay kReplays[] = {
    {L"48 bytes, then inside a live block of 64", 48, 64, false},
    {L"96 bytes, then inside a live block of 112", 96, 112, false},
    {L"48 bytes, then a free block of 64", 48, 64, true},
};
// clang-format on

/// The exit code of a child to which `malloc` handed out X.
constexpr DWORD kXHandedOut = 2;

/// A block W of one span and a block X of the next, of one size, are freed, X first, so that W's words lead to X; their
/// words are read. X's span comes to rest and serves the next size, while W's keeps its blocks out and so its time.
/// Then W is freed again and goes on to the others, the oldest of its thread's list, in a batch whose words lead on;
/// there its old words are written back into it (as no two words can catch), and X's place holds a live block with X's
/// old words in it, or a free block of the next size: the thread that takes the batch, and is led to X's place, ends
/// the process, rather than hand out what lies there.
TEST_ROLE(replayedPair) {
    HEAP_EXPECT(relaymeshHeapFrontIsOn() && args.size() == 1);
    const auto replay = std::find_if(std::begin(kReplays), std::end(kReplays),
                                     [&](const Replay& known) { return args[0] == known.what; });
    HEAP_EXPECT(replay != std::end(kReplays));
    const size_t size = replay->size;
    const size_t xOffset = replay->nextIsFree ? std::lcm(size, replay->nextSize) : size;
    _heapmin();
    std::vector<void*> kept, later;
    void* const w = std::malloc(size);
    kept.push_back(w);
    void* const xSpan = takeUntil(size, later, [&](const void* block) { return spanOf(block) != spanOf(w); });
    HEAP_EXPECT(xSpan && address(xSpan) == spanOf(xSpan));
    void* const x =
        takeUntil(size, later, [&](const void* block) { return address(block) == address(xSpan) + xOffset; });
    HEAP_EXPECT(x);
    std::free(x);
    std::free(w);
    const Words xWords = wordsOf(x), wWords = wordsOf(w);
    for (void* const block : later) {
        if (spanOf(block) != spanOf(x)) {
            kept.push_back(block);
        } else if (block != x) {
            std::free(block);
        }
    }
    _heapmin();

    std::vector<void*> next;
    const uintptr_t covering = address(xSpan) + xOffset / replay->nextSize * replay->nextSize;
    void* const over = takeUntil(replay->nextSize, next, [&](const void* block) { return address(block) == covering; });
    HEAP_EXPECT(over);
    if (replay->nextIsFree) {
        std::free(over);
    } else {
        write(x, xWords);
    }
    HEAP_EXPECT(takeUntil(size, kept, [&](const void* block) { return block == w; }));
    // Twice a batch of blocks freed after W has the thread pass on the oldest half of its list, W among them.
    constexpr size_t kPassed = 64;  // twice a batch of these sizes
    std::vector<void*> after;
    for (size_t block = 0; block < kPassed; ++block) after.push_back(std::malloc(size));
    std::free(w);
    for (void* const block : after) std::free(block);
    write(w, wWords);
    // Its list taken down to one, the thread takes the batch back. Told by the exit code, at once: the end of the
    // process takes blocks, of that size too, from a list that may be spoiled now.
    for (size_t block = 0; block < 2 * kPassed; ++block) {
        if (std::malloc(size) == x) TerminateProcess(GetCurrentProcess(), kXHandedOut);
    }
    TerminateProcess(GetCurrentProcess(), 0);
    return 0;
}

TEST(HeapFrontFreeBlock, ALinkToASpanThatServesAnotherSizeOrTimeEndsTheProcess) {
    for (const Replay& replay : kReplays) {
        const auto [said, exitCode, lines] = heap_front::caseToItsEnd("replayedPair", replay.what);
        const std::string what = support::narrow(replay.what);
        EXPECT_THAT(said, testing::IsEmpty()) << what;
        EXPECT_EQ(exitCode, STATUS_HEAP_CORRUPTION) << what << (exitCode == kXHandedOut ? ": X was handed out" : "");
        EXPECT_THAT(lines, testing::HasSubstr("the heap is damaged")) << what;
    }
}

TEST(HeapFrontFreeBlock, ALastLinkShowsNoSecretAndAMarkFitsNoOtherAddress) {
    for (const char* role : {"lastLink", "movedMark"}) {
        auto child = heap_front::withoutHeapCheck(role);
        const std::optional<std::string> said = child.readLine();
        EXPECT_EQ(child.wait(), 0u) << role << ": " << said.value_or("");
    }
}

/// The addresses and words of a few blocks freed one after another, in a process that does nothing else.
TEST_ROLE(freedWords) {
    HEAP_EXPECT(relaymeshHeapFrontIsOn());
    std::array<void*, 4> blocks;
    for (void*& block : blocks) block = std::malloc(100);
    for (void* const block : blocks) std::free(block);
    for (void* const block : blocks) {
        const Words words = wordsOf(block);
        char line[64];
        std::snprintf(line, sizeof line, "%llx %llx %llx", static_cast<unsigned long long>(address(block)),
                      static_cast<unsigned long long>(words.first), static_cast<unsigned long long>(words.second));
        support::tellParent(line);
    }
    return 0;
}

/// Two processes that free the same blocks in the same order code their links and marks with secrets of their own.
TEST(HeapFrontFreeBlock, EachProcessHasSecretsOfItsOwn) {
    struct Shown {
        unsigned long long block, first, second;
    };
    std::array<std::vector<Shown>, 2> shown;
    for (std::vector<Shown>& process : shown) {
        auto child = heap_front::withoutHeapCheck("freedWords");
        while (const auto line = child.readLine()) {
            Shown words{};
            ASSERT_EQ(std::sscanf(line->c_str(), "%llx %llx %llx", &words.block, &words.first, &words.second), 3)
                << *line;
            process.push_back(words);
        }
        ASSERT_EQ(child.wait(), 0u);
    }
    ASSERT_EQ(shown[0].size(), 4u);
    ASSERT_EQ(shown[1].size(), 4u);
    for (size_t i = 0; i < shown[0].size(); ++i) {
        // Only where the blocks lay alike do the words show whether they were coded alike.
        ASSERT_EQ(shown[0][i].block, shown[1][i].block) << "block " << i;
        EXPECT_NE(shown[0][i].first, shown[1][i].first) << "block " << i;
        EXPECT_NE(shown[0][i].second, shown[1][i].second) << "block " << i;
    }
}

}  // namespace
