// A program with a fault that writes into a block after freeing it: on one thread it takes and frees eight blocks of
// one size, which then stand in that thread's list, takes four of them back and frees them again, and writes into the
// fourth of the eight. Whichever way passes that block next (`malloc`, the frees that pass the list's oldest half on,
// the thread's end or `_heapmin`), the process ends with the front end's line; a thread ended by `TerminateThread`,
// whose lists may be in the middle of a change, gives back what lies above the block, in silence. Each case runs in a
// child without Wine's check of the heap, under which the front end stands aside.
#include <gmock/gmock.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "libs/common/unique.h"
#include "tests/support/deadline.h"
#include "tests/wine/heap_front/heap_front.h"

extern "C" __declspec(dllimport) bool relaymeshHeapFrontIsOn();

namespace {

using heap_front::Words;

/// A size that nothing else of the child takes, so that the thread's list of it holds these blocks alone.
constexpr size_t kSize = 720;
constexpr size_t kFreed = 8;
constexpr size_t kWritten = 3;
/// Taken back and freed again, the written one first: it then leads to another block than before.
constexpr size_t kFreedAgain = 4;
/// Frees that make the list of eight twice a batch long, which passes the oldest half on, the written one among them.
constexpr size_t kFreedToPass = 2;
/// `malloc` hands out the blocks below the top of the list first, so the written one comes within this many.
constexpr size_t kTakesToPassIt = kFreed;

uint64_t randomWord() {
    static std::mt19937_64 words{std::random_device{}()};
    return words();
}

/// The words with one quarter of their 16 bytes changed at random.
Words withQuarter(Words words, int quarter) {
    constexpr int kQuarterBits = 32;
    uintptr_t& word = quarter < 2 ? words.first : words.second;
    const int shift = quarter % 2 * kQuarterBits;
    word ^= static_cast<uintptr_t>(static_cast<uint32_t>(randomWord()) | 1) << shift;
    return words;
}

/// What the program writes into its freed block, as one who can read the block's words, earlier ones too, and compute
/// a fold of them.
struct Write {
    const wchar_t* what;
    Words (*written)(Words now, Words earlier);
};

// clang-format off
constexpr Write kWrites[] = {
    {L"random words", [](Words, Words) { return Words{randomWord(), randomWord()}; }},
    // Into one quarter of the words each, so that a fold that leaves any quarter out lets one through.
    {L"random bytes 0 to 3", [](Words now, Words) { return withQuarter(now, 0); }},
    {L"random bytes 4 to 7", [](Words now, Words) { return withQuarter(now, 1); }},
    {L"random bytes 8 to 11", [](Words now, Words) { return withQuarter(now, 2); }},
    {L"random bytes 12 to 15", [](Words now, Words) { return withQuarter(now, 3); }},
    {L"the block's own earlier words", [](Words, Words earlier) { return earlier; }},
    {L"the two words swapped", [](Words now, Words) { return Words{now.second, now.first}; }},
    {L"one value xored into both words", [](Words now, Words) {
        const uint64_t value = randomWord() | 1;
        return Words{now.first ^ value, now.second ^ value};
    }},
};
// clang-format on

/// The way that passes the written block next.
enum class Pass : uint8_t { malloc, passedOn, threadsEnd, heapmin, killed };

struct Way {
    const wchar_t* what;
    Pass pass;
};

constexpr Way kWays[] = {{L"malloc", Pass::malloc},
                         {L"frees that pass the list's oldest on", Pass::passedOn},
                         {L"the thread's end", Pass::threadsEnd},
                         {L"_heapmin", Pass::heapmin},
                         {L"TerminateThread", Pass::killed}};

struct Scene {
    Pass pass;
    const Write* write;
    std::array<void*, kFreed> freed{};
    /// Taken on another thread, so that they change nothing of the list until they are freed on this one.
    std::array<void*, kFreedToPass> others{};
    support::Signal written;
    HANDLE never;

    [[nodiscard]] void* writtenBlock() const { return freed[kWritten]; }
    /// The blocks that stand above the written one in the thread's list: those freed again after it.
    [[nodiscard]] std::span<void* const> above() const {
        return std::span{freed}.subspan(kWritten + 1, kFreedAgain - 1);
    }
};

/// Eight taken and freed, so that the list holds them in that order; then the four below the top taken back, the
/// written one last, and freed again, the written one first, so that it leads to the top.
void freeEightTwice(Scene& scene, Words& earlier) {
    for (void*& block : scene.freed) block = std::malloc(kSize);
    for (void* const block : scene.freed) std::free(block);
    earlier = heap_front::wordsOf(scene.writtenBlock());
    for (size_t take = 0; take < kFreedAgain; ++take) std::malloc(kSize);
    for (void* const block : std::span{scene.freed}.subspan(kWritten, kFreedAgain)) std::free(block);
}

DWORD WINAPI freeAndWrite(void* context) {
    Scene& scene = *static_cast<Scene*>(context);
    Words earlier;
    freeEightTwice(scene, earlier);
    void* const written = scene.writtenBlock();
    heap_front::write(written, scene.write->written(heap_front::wordsOf(written), earlier));
    switch (scene.pass) {
        case Pass::malloc:
            for (size_t take = 0; take < kTakesToPassIt; ++take) {
                if (std::malloc(kSize) == written) support::tellParent("the written block handed out");
            }
            break;
        case Pass::passedOn:
            for (void* const block : scene.others) std::free(block);
            break;
        case Pass::threadsEnd: break;
        case Pass::heapmin: _heapmin(); break;
        case Pass::killed:
            scene.written.set();
            WaitForSingleObject(scene.never, INFINITE);
            break;
    }
    return 0;
}

/// Threads that each make a record of their own, which takes back the lists of threads that were ended without their
/// end.
void takeBackKilledThreads() {
    constexpr int kRecords = 16;
    for (int record = 0; record < kRecords; ++record) {
        const CORE::UniqueHandle thread{CreateThread(
            nullptr, 0,
            [](void*) -> DWORD {
                std::free(std::malloc(32));
                return 0;
            },
            nullptr, 0, nullptr)};
        WaitForSingleObject(thread.get(), support::kDeadlineMs);
    }
}

/// The blocks above the written one in the killed thread's list come back to `malloc`: from their span, which the
/// next take of the size empties first, since it holds only those. The block that the taking thread keeps at the top of
/// its list goes out once the thread has freed another.
bool blocksAboveComeBack(const Scene& scene) {
    constexpr size_t kTakes = 2 * heap_front::kSpanBytes / kSize;
    std::vector<void*> taken;
    for (size_t take = 0; take < kTakes; ++take) taken.push_back(std::malloc(kSize));
    std::free(taken.back());
    taken.back() = std::malloc(kSize);
    taken.push_back(std::malloc(kSize));
    return std::all_of(scene.above().begin(), scene.above().end(),
                       [&](void* block) { return std::find(taken.begin(), taken.end(), block) != taken.end(); });
}

TEST_ROLE(writtenInTheList) {
    HEAP_EXPECT(relaymeshHeapFrontIsOn() && args.size() == 2);
    const auto way = std::find_if(std::begin(kWays), std::end(kWays), [&](const Way& w) { return args[0] == w.what; });
    const auto write =
        std::find_if(std::begin(kWrites), std::end(kWrites), [&](const Write& w) { return args[1] == w.what; });
    HEAP_EXPECT(way != std::end(kWays) && write != std::end(kWrites));
    const CORE::UniqueHandle never{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    Scene scene{.pass = way->pass, .write = write, .never = never.get()};
    for (void*& block : scene.others) block = std::malloc(kSize);
    const CORE::UniqueHandle thread{CreateThread(nullptr, 0, freeAndWrite, &scene, 0, nullptr)};
    HEAP_EXPECT(thread);
    if (way->pass == Pass::killed) {
        HEAP_EXPECT(scene.written.wait());
        TerminateThread(thread.get(), 1);
    }
    HEAP_EXPECT(WaitForSingleObject(thread.get(), support::kDeadlineMs) == WAIT_OBJECT_0);
    if (way->pass == Pass::killed) {
        takeBackKilledThreads();
        HEAP_EXPECT(blocksAboveComeBack(scene));
    }
    support::tellParent("went on");
    return 0;
}

/// A write into a block of a thread's list ends the process with the line on each way that passes the block on; a
/// killed thread's list gives back what lies above it, and the process goes on.
TEST(HeapFrontWriteAfterFree, EndsTheProcessWhereverTheWrittenBlockOfAThreadsListGoes) {
    for (const Way& way : kWays) {
        for (const Write& write : kWrites) {
            const std::string what = support::narrow(way.what) + ", " + support::narrow(write.what);
            const auto [said, exitCode, lines] = heap_front::runToItsEnd(
                [&] { return heap_front::withoutHeapCheck("writtenInTheList", {way.what, write.what}); });
            if (way.pass == Pass::killed) {
                EXPECT_THAT(said, testing::ElementsAre("went on")) << what;
                EXPECT_EQ(exitCode, 0u) << what << ": " << lines;
                EXPECT_THAT(lines, testing::Not(testing::HasSubstr("the heap is damaged"))) << what;
                continue;
            }
            EXPECT_THAT(said, testing::IsEmpty()) << what;
            EXPECT_EQ(exitCode, STATUS_HEAP_CORRUPTION) << what << ": " << lines;
            EXPECT_THAT(lines, testing::HasSubstr("the heap is damaged")) << what;
        }
    }
}

}  // namespace
