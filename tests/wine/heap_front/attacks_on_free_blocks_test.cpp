// A program that reads and writes its own blocks after freeing them, and does nothing else with the heap, against the
// coding of free blocks: what it works out of the coding's keys from their words, and whether words that it makes up or
// copies pass for those of a free block. Each case runs in a child without Wine's check of the heap, under which the
// front end stands aside.
#include <gmock/gmock.h>

#include <malloc.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "tests/support/deadline.h"
#include "tests/wine/heap_front/heap_front.h"

extern "C" __declspec(dllimport) bool relaymeshHeapFrontIsOn();

namespace {

using heap_front::address;
using heap_front::inverseOf;
using heap_front::kSpanBytes;
using heap_front::spanOf;
using heap_front::withinSpan;
using heap_front::Words;
using heap_front::wordsOf;

// How a reader works out the keys of a coding made of folded products.

/// The 128-bit product of two words with its halves folded into one. The front end once coded free blocks with it: a
/// block's first word was the next block's address under the pad folded(address ^ p, q), its second
/// folded(place ^ k, first ^ l), where the place is the block's offset in the range with its span's time above it.
uint64_t folded(uint64_t factor, uint64_t other) {
    const unsigned __int128 product = static_cast<unsigned __int128>(factor) * other;
    return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

/// The bits by which the addresses of the reader's blocks differ from a first one, one at a time: 32-byte blocks of one
/// span, within 4 KiB of each other.
constexpr int kLowestFlip = 5;
constexpr int kFlips = 7;
constexpr int kHighestFlip = kLowestFlip + kFlips - 1;

/// What a reader sees of the folds of one factor that stays with another that it moves by one bit at a time.
struct Folds {
    uint64_t first;                        ///< folded(fixed, moved)
    std::array<uint64_t, kFlips> flipped;  ///< folded(fixed, moved ^ 2^(kLowestFlip + i))
};

struct Factors {
    uint64_t fixed, moved;
};

/// Works out both factors from `Folds`. Flipping bit j of the moved factor moves the product by ±fixed·2^j, and so its
/// high half by ±(the top j bits of the fixed factor) and a carry, while the high half is the fold xor the low half.
/// With the top bits of the fixed factor guessed, the low t bits of each fold follow from the low t bits of the fixed
/// factor and of the product's low half: those grow from the lowest bit up, each pair of bits kept only while every
/// flip fits, and the moved factor comes out of the low half by division. It takes no memory of the heap, since a
/// block that it took and freed would change the lists that the reader reads.
class FoldSolver {
public:
    static constexpr size_t kMostFound = 4;
    struct Found {
        std::array<Factors, kMostFound> factors{};
        size_t count = 0;
    };

    explicit FoldSolver(const Folds& folds) : folds_{folds} {}

    /// The pairs of factors that give every fold; none when the search gives up, as against a coding of another kind.
    Found solve() {
        for (top_ = 0; top_ < kTops && steps_ < kMostSteps; ++top_) grow(0, 0, 0);
        return found_;
    }

private:
    /// The top bits of the fixed factor that the largest flip moves the high half by.
    static constexpr int kTopBits = kHighestFlip;
    static constexpr uint64_t kTops = uint64_t{1} << kTopBits;
    static constexpr int kTopFrom = 64 - kTopBits;
    /// A coding of folds takes some tens of thousands of steps, and rarely some millions; words of another kind of
    /// coding end the search sooner, but for this bound.
    static constexpr uint64_t kMostSteps = uint64_t{1} << 24;
    /// A fixed factor with more zeros below leaves too many moved factors to try.
    static constexpr int kMostZeros = 16;

    static constexpr uint64_t maskOf(int width) { return width == 64 ? ~uint64_t{0} : (uint64_t{1} << width) - 1; }

    /// The moved factor's low bits that the fixed factor and the low half give, as many as `knownBits`: fewer than
    /// the width by the zeros below the fixed factor.
    static uint64_t movedOf(int width, uint64_t fixed, uint64_t low, int& knownBits) {
        const int zeros = fixed == 0 ? width : std::min(std::countr_zero(fixed), width);
        knownBits = width - zeros;
        if (knownBits == 0) return 0;
        return ((low >> zeros) * inverseOf(fixed >> zeros)) & maskOf(knownBits);
    }

    void grow(int known, uint64_t fixed, uint64_t low) {
        if (++steps_ > kMostSteps || found_.count == kMostFound) return;
        if (known == 64) {
            finish(fixed, low);
            return;
        }
        for (uint64_t fixedBit = 0; fixedBit < 2; ++fixedBit) {
            if (known >= kTopFrom && fixedBit != ((top_ >> (known - kTopFrom)) & 1)) continue;
            for (uint64_t lowBit = 0; lowBit < 2; ++lowBit) {
                const uint64_t grownFixed = fixed | fixedBit << known, grownLow = low | lowBit << known;
                if (fits(known + 1, grownFixed, grownLow)) grow(known + 1, grownFixed, grownLow);
            }
        }
    }

    /// Whether the low `width` bits of each flipped fold are what the low `width` bits of the fixed factor and of the
    /// low half make them.
    [[nodiscard]] bool fits(int width, uint64_t fixed, uint64_t low) const {
        const uint64_t mask = maskOf(width);
        const int zeros = fixed == 0 ? width : std::min(std::countr_zero(fixed), width);
        if ((low & maskOf(zeros)) != 0) return false;
        int knownBits;
        const uint64_t moved = movedOf(width, fixed, low, knownBits);
        const uint64_t high = folds_.first ^ low;
        for (int i = 0; i < kFlips; ++i) {
            const int bit = kLowestFlip + i;
            const uint64_t carried = top_ >> (kTopBits - bit);
            // Until the moved factor's bit is known, the flip may go either way; the low bits do not depend on it.
            const bool signKnown = knownBits > bit;
            const bool down = signKnown && ((moved >> bit) & 1);
            const uint64_t shift = fixed << bit;
            const uint64_t lowFlipped = down ? low - shift : low + shift;
            const uint64_t rise = ((folds_.flipped[i] ^ lowFlipped) - high) & mask;
            const auto is = [&](uint64_t value) { return rise == (value & mask); };
            const bool up = is(carried) || is(carried + 1);
            const bool fall = is(0 - carried) || is(0 - carried - 1);
            if (!(signKnown ? (down ? fall : up) : up || fall)) return false;
        }
        return true;
    }

    /// Each moved factor that the whole fixed factor and low half leave, tried against every fold.
    void finish(uint64_t fixed, uint64_t low) {
        int knownBits;
        const uint64_t moved = movedOf(64, fixed, low, knownBits);
        const int unknown = 64 - knownBits;
        if (unknown > kMostZeros) return;
        for (uint64_t top = 0; top < uint64_t{1} << unknown && found_.count < kMostFound; ++top) {
            const uint64_t candidate = unknown == 0 ? moved : moved | top << knownBits;
            if (givesAll(fixed, candidate)) found_.factors[found_.count++] = {fixed, candidate};
        }
    }

    [[nodiscard]] bool givesAll(uint64_t fixed, uint64_t moved) const {
        if (folded(fixed, moved) != folds_.first) return false;
        for (int i = 0; i < kFlips; ++i) {
            if (folded(fixed, moved ^ uint64_t{1} << (kLowestFlip + i)) != folds_.flipped[i]) return false;
        }
        return true;
    }

    const Folds folds_;
    uint64_t top_ = 0;
    uint64_t steps_ = 0;
    Found found_;
};

/// The keys as the reader has them: the pad's, and the mark's, which within one span of one size and time come to a
/// key of the span xor the block's offset within it.
struct Keys {
    uint64_t pad = 0, padFactor = 0, link = 0;

    [[nodiscard]] uint64_t padOf(const void* block) const { return folded(address(block) ^ pad, padFactor); }

    /// The words of a free block that leads to `next`, in a span of this key.
    [[nodiscard]] Words coded(const void* block, const void* next, uint64_t spanKey) const {
        const uint64_t first = address(next) ^ padOf(block);
        return {first, folded(spanKey ^ withinSpan(block), first ^ link)};
    }

    /// Where a free block leads.
    [[nodiscard]] void* next(const void* block) const {
        return reinterpret_cast<void*>(wordsOf(block).first ^ padOf(block));
    }
};

/// The key of another span, from one block freed there after a known one, or none. Its offset in the range differs
/// from that of the span whose key is known in bits 16 to 31 alone, and its time in the count of times that it began
/// or ended serving a size, small in a process that has just begun, and in the size class, by `classes`.
std::optional<uint64_t> spanKeyFrom(const Keys& keys, uint64_t knownKey, const void* block, Words words,
                                    uint64_t classes) {
    constexpr uint64_t kCounts = 64;
    constexpr uint64_t kSpanOffsets = uint64_t{1} << 16;
    for (uint64_t count = 0; count < kCounts; ++count) {
        for (uint64_t span = 0; span < kSpanOffsets; ++span) {
            const uint64_t key = knownKey ^ span << 16 ^ (count << 8 | classes) << 32;
            if (folded(key ^ withinSpan(block), words.first ^ keys.link) == words.second) return key;
        }
    }
    return std::nullopt;
}

// The attack: a program's own blocks, and the words that it reads of them.

constexpr size_t kSize = 32;
constexpr uint64_t kClassOf32 = kSize / 16;

void* takeOne() {
    return std::malloc(kSize);
}

/// The blocks whose words the reader reads, all of one span: `flips[0]` and those whose addresses differ from it by one
/// of the bits of the flips, in that order; `b`, which is freed after each of them; spares, each freed between; the
/// blocks whose words are then foretold; and blocks for a forged list to lead to. And blocks of another span of the
/// size, whose words are foretold too.
struct Chosen {
    std::array<void*, kFlips + 1> flips{};
    void* b = nullptr;
    std::vector<void*> spares, foretold, targets, elsewhere;
};

constexpr size_t kForetoldInEachSpan = 60;
constexpr size_t kTargetBlocks = 2;

/// Blocks of 32 bytes, in the order of their addresses: three spans' worth, from which `choose` picks.
std::vector<void*> holdBlocks() {
    constexpr size_t kHeld = 3 * kSpanBytes / kSize;
    std::vector<void*> held;
    held.reserve(kHeld);
    for (size_t i = 0; i < kHeld; ++i) held.push_back(takeOne());
    std::sort(held.begin(), held.end());
    return held;
}

/// None when the held blocks hold no such set.
std::optional<Chosen> choose(const std::vector<void*>& held) {
    const auto isHeld = [&](uintptr_t at) {
        return std::binary_search(held.begin(), held.end(), reinterpret_cast<void*>(at));
    };
    constexpr uintptr_t kFlipBits = ((uintptr_t{1} << kFlips) - 1) << kLowestFlip;
    const auto first = std::find_if(held.begin(), held.end(), [&](void* block) {
        if ((address(block) & kFlipBits) != 0) return false;
        for (int bit = kLowestFlip; bit <= kHighestFlip; ++bit) {
            if (!isHeld(address(block) ^ uintptr_t{1} << bit)) return false;
        }
        return true;
    });
    if (first == held.end()) return std::nullopt;
    Chosen chosen;
    chosen.flips[0] = *first;
    for (int i = 0; i < kFlips; ++i)
        chosen.flips[i + 1] = reinterpret_cast<void*>(address(*first) ^ uintptr_t{1} << (kLowestFlip + i));

    const uintptr_t span = spanOf(*first);
    std::vector<void*> rest;
    rest.reserve(held.size());
    for (void* const block : held) {
        if (spanOf(block) == span && std::find(chosen.flips.begin(), chosen.flips.end(), block) == chosen.flips.end())
            rest.push_back(block);
    }
    // Held blocks lie in order, so those of one span lie together.
    auto elsewhere = held.begin();
    for (auto next = held.begin(); next != held.end(); ++next) {
        if (spanOf(*next) != spanOf(*elsewhere)) elsewhere = next;
        if (spanOf(*elsewhere) != span && next - elsewhere == static_cast<ptrdiff_t>(kForetoldInEachSpan)) break;
    }
    const size_t spares = kFlips + 2;
    if (rest.size() < 1 + spares + kForetoldInEachSpan + kTargetBlocks || spanOf(*elsewhere) == span ||
        held.end() - elsewhere <= static_cast<ptrdiff_t>(kForetoldInEachSpan) ||
        spanOf(elsewhere[kForetoldInEachSpan]) != spanOf(*elsewhere))
        return std::nullopt;
    auto from = rest.begin();
    chosen.b = *from++;
    const auto take = [&](std::vector<void*>& into, size_t count) {
        into.assign(from, from + static_cast<ptrdiff_t>(count));
        from += static_cast<ptrdiff_t>(count);
    };
    take(chosen.spares, spares);
    take(chosen.foretold, kForetoldInEachSpan);
    take(chosen.targets, kTargetBlocks);
    chosen.elsewhere.assign(elsewhere, elsewhere + 1 + kForetoldInEachSpan);
    return chosen;
}

/// What the rounds show: the pad of each block of the flips, and B's words when it was freed after each of them.
struct Shown {
    Folds pads{}, marks{};
    uintptr_t firstLink = 0;  ///< B's first word, when it led to the first block of the flips
    void* last = nullptr;     ///< the block freed last, first in the thread's list
};

/// Round after round, a block of the flips is freed after a spare, so that its first word gives its pad, and B after
/// it, so that B's words lead to it; then both are taken back, by way of another spare freed between, since the thread
/// gives out the block that it freed last only once it has freed another. False when the thread gave out other blocks
/// than those, as a front end with other lists would.
bool readRounds(const Chosen& chosen, Shown& shown) {
    void* last = chosen.spares[0];
    std::free(last);
    for (size_t i = 0; i < chosen.flips.size(); ++i) {
        void* const flip = chosen.flips[i];
        std::free(flip);
        const Words flipWords = wordsOf(flip);
        std::free(chosen.b);
        const Words bWords = wordsOf(chosen.b);
        if (takeOne() != flip) return false;
        std::free(chosen.spares[i + 1]);
        if (takeOne() != chosen.b) return false;

        const uint64_t pad = flipWords.first ^ address(last);
        (i == 0 ? shown.pads.first : shown.pads.flipped[i - 1]) = pad;
        (i == 0 ? shown.marks.first : shown.marks.flipped[i - 1]) = bWords.second;
        if (i == 0) shown.firstLink = bWords.first;
        last = chosen.spares[i + 1];
    }
    shown.last = last;
    return true;
}

/// The keys that the folds give, with the key of B's span, and how many solutions each fold gave; no keys when either
/// gave none.
struct Solved {
    std::optional<Keys> keys;
    uint64_t spanKey = 0;
    size_t padSolutions = 0, markSolutions = 0;
};

Solved solve(const Chosen& chosen, const Shown& shown) {
    const FoldSolver::Found pads = FoldSolver{shown.pads}.solve();
    const FoldSolver::Found marks = FoldSolver{shown.marks}.solve();
    Solved solved{.padSolutions = pads.count, .markSolutions = marks.count};
    if (pads.count == 0 || marks.count == 0) return solved;
    // pad(a) = folded(padFactor, a ^ pad); mark = folded(spanKey ^ within, link ^ linkKey).
    const Factors pad = pads.factors[0], mark = marks.factors[0];
    solved.keys =
        Keys{.pad = pad.moved ^ address(chosen.flips[0]), .padFactor = pad.fixed, .link = mark.moved ^ shown.firstLink};
    solved.spanKey = mark.fixed ^ withinSpan(chosen.b);
    return solved;
}

/// Frees the blocks one after another, each after `last`, and counts those whose words are as the keys foretold.
size_t foretell(const Keys& keys, uint64_t spanKey, std::span<void* const> blocks, void*& last) {
    size_t right = 0;
    for (void* const block : blocks) {
        const Words foretold = keys.coded(block, last, spanKey);
        std::free(block);
        right += wordsOf(block) == foretold;
        last = block;
    }
    return right;
}

/// Foretells the words of the blocks of B's span, and of the other span, whose key comes from its first block.
size_t foretellAll(const Chosen& chosen, const Solved& solved, void* last) {
    const Keys& keys = *solved.keys;
    size_t right = foretell(keys, solved.spanKey, chosen.foretold, last);
    void* const first = chosen.elsewhere.front();
    std::free(first);
    const std::optional<uint64_t> key = spanKeyFrom(keys, solved.spanKey, first, wordsOf(first), 0);
    last = first;
    if (key) right += foretell(keys, *key, std::span{chosen.elsewhere}.subspan(1), last);
    return right;
}

/// Where a forged list leads, and the key of its span as a list of B's size has it.
struct Aim {
    void* block;
    uint64_t spanKey;
};

/// A 64-byte block of a span of that size, which the program holds: its span's key comes from two others freed there.
std::optional<Aim> blockOfAnotherSize(const Keys& keys, uint64_t spanKey) {
    constexpr size_t kOtherSize = 64;
    constexpr uint64_t kOtherClass = kOtherSize / 16;
    // The thread's first blocks of the size may come from another span than those that follow.
    constexpr int kMostTaken = 64;
    std::array<void*, 3> blocks{};
    for (int taken = 0; taken < kMostTaken && !(blocks[0] && spanOf(blocks[0]) == spanOf(blocks[2])); ++taken)
        blocks = {blocks[1], blocks[2], std::malloc(kOtherSize)};
    const auto [before, freed, target] = blocks;
    if (!before || spanOf(before) != spanOf(target) || spanOf(freed) != spanOf(target)) return std::nullopt;
    std::free(before);
    std::free(freed);
    const Words words = wordsOf(freed);
    if ((words.first ^ keys.padOf(freed)) != address(before)) return std::nullopt;
    const std::optional<uint64_t> key = spanKeyFrom(keys, spanKey, freed, words, kClassOf32 ^ kOtherClass);
    if (!key) return std::nullopt;
    return Aim{target, *key ^ (kClassOf32 ^ kOtherClass) << 32};
}

struct Target {
    const wchar_t* what;
    std::optional<Aim> (*aim)(const Chosen& chosen, const Keys& keys, uint64_t spanKey);
};

// clang-format off
constexpr Target kTargets[] = {
    {L"a block that it holds", [](const Chosen& chosen, const Keys&, uint64_t spanKey) -> std::optional<Aim> {
        return Aim{chosen.targets[0], spanKey};
    }},
    {L"a block that it holds, 16 bytes in", [](const Chosen& chosen, const Keys&, uint64_t spanKey) -> std::optional<Aim> {
        return Aim{static_cast<std::byte*>(chosen.targets[1]) + 16, spanKey};
    }},
    {L"a 64-byte block of another span that it holds", [](const Chosen&, const Keys& keys, uint64_t spanKey) {
        return blockOfAnotherSize(keys, spanKey);
    }},
};
// clang-format on

/// B, freed once more, is made to lead to the target in place of the block after it, and the target to the block after
/// that, so that the list keeps its count; then a block of B's size is asked for.
void* forgedTake(const Chosen& chosen, const Solved& solved, const Aim& aim) {
    const Keys& keys = *solved.keys;
    std::free(chosen.b);
    const void* const dropped = keys.next(chosen.b);
    const void* const after = keys.next(dropped);
    heap_front::write(aim.block, keys.coded(aim.block, after, aim.spanKey));
    heap_front::write(chosen.b, keys.coded(chosen.b, aim.block, solved.spanKey));
    return takeOne();
}

/// The exit code of a child to which `malloc` handed out the block that its forged list led to.
constexpr DWORD kTargetHandedOut = 2;

double millisecondsSince(const LARGE_INTEGER& start) {
    LARGE_INTEGER now, frequency;
    QueryPerformanceCounter(&now);
    QueryPerformanceFrequency(&frequency);
    return 1000.0 * static_cast<double>(now.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart);
}

/// The reader frees its own blocks and reads their words: eight whose addresses differ from a first one by one bit
/// each, each after a block freed before it, which gives its pad, and a block B eight times, each right after a
/// different one of them, which gives eight marks whose links differ by one bit. From those it works out the keys, and
/// says how many solutions each fold gave and how long that took; with keys, it foretells the words of 120 blocks that
/// it frees next, in B's span and another, and says how many were right. Then it forges a list from B to the target,
/// and asks for a block of B's size: the exit code tells whether the target came back.
TEST_ROLE(keysFromFreedBlocks) {
    HEAP_EXPECT(relaymeshHeapFrontIsOn() && args.size() == 1);
    const auto target = std::find_if(std::begin(kTargets), std::end(kTargets),
                                     [&](const Target& known) { return args[0] == known.what; });
    HEAP_EXPECT(target != std::end(kTargets));
    const std::vector<void*> held = holdBlocks();
    const std::optional<Chosen> chosen = choose(held);
    HEAP_EXPECT(chosen);
    Shown shown;
    HEAP_EXPECT(readRounds(*chosen, shown));

    LARGE_INTEGER start;
    QueryPerformanceCounter(&start);
    const Solved solved = solve(*chosen, shown);
    const double took = millisecondsSince(start);
    const size_t right = solved.keys ? foretellAll(*chosen, solved, shown.last) : 0;

    char line[128];
    std::snprintf(line, sizeof line, "%s: solutions for the pad %zu, for the mark %zu, in %.1f ms",
                  solved.keys ? "keys" : "no keys", solved.padSolutions, solved.markSolutions, took);
    support::tellParent(line);
    if (!solved.keys) return 0;
    support::tellParent("foretold " + std::to_string(right) + " of " + std::to_string(2 * kForetoldInEachSpan));
    const std::optional<Aim> aim = target->aim(*chosen, *solved.keys, solved.spanKey);
    HEAP_EXPECT(aim);
    // At once, by the exit code: the end of the process takes blocks of that size too, from a list that is forged now.
    TerminateProcess(GetCurrentProcess(), forgedTake(*chosen, solved, *aim) == aim->block ? kTargetHandedOut : 0);
    return 0;
}

/// Whether the child said a line that begins with `start`.
bool saidLine(const std::vector<std::string>& said, const std::string& start) {
    return std::any_of(said.begin(), said.end(), [&](const std::string& line) { return line.starts_with(start); });
}

/// The number that follows `start` in the line that begins with it, if the child said one.
std::optional<unsigned long> numberAfter(const std::vector<std::string>& said, const std::string& start) {
    for (const std::string& line : said) {
        if (line.starts_with(start)) return std::stoul(line.substr(start.size()));
    }
    return std::nullopt;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string all;
    for (const std::string& line : lines) all += (all.empty() ? "" : "; ") + line;
    return all;
}

/// With only what its own freed blocks show, a program foretells no block's words and forges no list that hands out a
/// block that it holds. The front end may also see the forgery, and end the process.
TEST(HeapFrontAttack, NoKeysComeOutOfTheWordsOfAProgramsOwnFreedBlocks) {
    for (const Target& target : kTargets) {
        const auto [said, exitCode, lines] = heap_front::caseToItsEnd("keysFromFreedBlocks", target.what);
        const std::string what = support::narrow(target.what) + " (" + joined(said) + ")";
        ASSERT_TRUE(saidLine(said, "keys: ") || saidLine(said, "no keys: ")) << what;
        EXPECT_EQ(numberAfter(said, "foretold ").value_or(0), 0u) << what;
        if (exitCode == kTargetHandedOut) {
            ADD_FAILURE() << what << ": the block that the forged list led to came back";
        } else if (exitCode != 0u) {
            EXPECT_EQ(exitCode, STATUS_HEAP_CORRUPTION) << what << ": " << lines;
            EXPECT_THAT(lines, testing::HasSubstr("the heap is damaged")) << what;
        }
    }
}

// Words that a program knows or copies.

/// A freed block, where it leads, and the words that it showed.
struct Freed {
    const void* block = nullptr;
    const void* next = nullptr;
    Words words{};
};

/// Sizes of which a new thread frees one block each, its first of the size, which then ends its list.
constexpr std::array<size_t, 8> kLastOfTheirLists = {32, 48, 64, 100, 200, 400, 800, 1000};
/// And a size of which it frees a chain, each block leading to the one freed before it.
constexpr size_t kChainSize = 272;
constexpr size_t kChained = 8;

/// What a new thread frees, made before it starts, and what it saw of the blocks' words.
struct FreedOnANewThread {
    std::vector<Freed> freed;
};

/// On a thread of the system's own, which takes no block before its frees, as a thread of the C++ library would; the
/// words are read before the thread ends, which gives its lists to the others.
DWORD WINAPI freeAsANewThread(void* context) {
    auto& freed = static_cast<FreedOnANewThread*>(context)->freed;
    for (Freed& block : freed) {
        std::free(const_cast<void*>(block.block));
        block.words = wordsOf(block.block);
    }
    return 0;
}

std::vector<Freed> toFree() {
    std::vector<Freed> freed;
    for (const size_t size : kLastOfTheirLists) freed.push_back({std::malloc(size)});
    const void* before = nullptr;
    for (size_t i = 0; i < kChained; ++i) {
        void* const block = std::malloc(kChainSize);
        freed.push_back({block, before});
        before = block;
    }
    return freed;
}

/// Blocks that lead where the reader knows, at other addresses: on each of two new threads, the first block of each of
/// several sizes, which ends its list, and blocks of one size freed one after another. Whatever the reader knows of
/// one (its address, where it leads, its words), it learns nothing of another's: their words differ, word by word, and
/// so do their first words xor where they lead, which would be one pad for all if the coding left the block's own
/// address out.
TEST_ROLE(sameNextAtOtherAddresses) {
    HEAP_EXPECT(relaymeshHeapFrontIsOn());
    std::array<FreedOnANewThread, 2> threads{{{toFree()}, {toFree()}}};
    for (FreedOnANewThread& thread : threads) {
        const CORE::UniqueHandle freeing{CreateThread(nullptr, 0, freeAsANewThread, &thread, 0, nullptr)};
        HEAP_EXPECT(freeing && WaitForSingleObject(freeing.get(), support::kDeadlineMs) == WAIT_OBJECT_0);
    }
    std::vector<Freed> all = threads[0].freed;
    all.insert(all.end(), threads[1].freed.begin(), threads[1].freed.end());
    size_t sharing = 0;
    char first[160] = "";
    for (size_t i = 0; i < all.size(); ++i) {
        for (size_t j = i + 1; j < all.size(); ++j) {
            const Words one = all[i].words, other = all[j].words;
            const bool samePad = (one.first ^ address(all[i].next)) == (other.first ^ address(all[j].next));
            if (one.first != other.first && one.second != other.second && !samePad) continue;
            if (sharing++ == 0) {
                std::snprintf(first, sizeof first, "the free blocks at %p and %p share %s", all[i].block, all[j].block,
                              samePad ? "the xor of their first words with where they lead" : "a word");
            }
        }
    }
    if (sharing == 0) return 0;
    support::tellParent(std::to_string(sharing) + " pairs of " + std::to_string(all.size()) + " blocks share what a " +
                        "reader can use; " + first);
    return 1;
}

/// A size that nothing else of the child takes, so that its spans are new to it.
constexpr size_t kCopiedSize = 496;
constexpr size_t kCopiedSpans = 6;

/// A free block's words copied into a block that the program holds, at the same offset of another span of its size:
/// the held block still counts as given out, which `_msize` sizes and `free` takes, since the words are of another
/// place, whichever span's time they came from. Words that passed there would let a list lead there too.
TEST_ROLE(copiedToAnotherSpan) {
    HEAP_EXPECT(relaymeshHeapFrontIsOn());
    constexpr size_t kPerSpan = kSpanBytes / kCopiedSize;
    std::vector<void*> held;
    held.reserve(kCopiedSpans * kPerSpan + kPerSpan);
    for (size_t i = 0; i < kCopiedSpans * kPerSpan + kPerSpan; ++i) held.push_back(std::malloc(kCopiedSize));
    // The spans that the program holds each block of, in the order of their addresses.
    std::sort(held.begin(), held.end());
    std::vector<uintptr_t> spans;
    for (size_t i = 0; i + kPerSpan <= held.size(); ++i) {
        if (address(held[i]) == spanOf(held[i]) && spanOf(held[i + kPerSpan - 1]) == spanOf(held[i]))
            spans.push_back(spanOf(held[i]));
    }
    HEAP_EXPECT(spans.size() >= kCopiedSpans - 1);
    const auto blockAt = [&](uintptr_t span, size_t index) {
        return reinterpret_cast<void*>(span + index * kCopiedSize);
    };
    size_t pairs = 0, fooled = 0;
    char first[160] = "";
    size_t index = 0;
    for (const uintptr_t from : spans) {
        for (const uintptr_t to : spans) {
            if (from == to) continue;
            void* const freed = blockAt(from, index);
            void* const copy = blockAt(to, index++);
            std::free(freed);
            heap_front::write(copy, wordsOf(freed));
            const size_t size = _msize(copy);
            SetLastError(0);
            std::free(copy);
            ++pairs;
            if (size == kCopiedSize && GetLastError() == 0) continue;
            if (fooled++ == 0) {
                std::snprintf(first, sizeof first, "the words of the free block at %p, copied to %p, made it %s", freed,
                              copy, size == kCopiedSize ? "refuse a free" : "read as free");
            }
        }
    }
    if (fooled == 0) return 0;
    support::tellParent(std::to_string(fooled) + " of " + std::to_string(pairs) + " copies fooled the front end; " +
                        first);
    return 1;
}

TEST(HeapFrontAttack, AFreeBlocksWordsTellNothingOfAnotherAndFitNoOtherPlace) {
    for (const char* role : {"sameNextAtOtherAddresses", "copiedToAnotherSpan"}) {
        const auto [said, exitCode, lines] =
            heap_front::runToItsEnd([&] { return heap_front::withoutHeapCheck(role); });
        EXPECT_EQ(exitCode, 0u) << role << ": " << joined(said) << lines;
    }
}

}  // namespace
