// Damaged input for the readers of outside data: a sound sample cut at every length, then changed at random.
//
//     support::forEachDamagedCopy(packet, [](CORE::ByteView damaged) { decode(damaged); });
//
// Every input ends at a no-access page. The changes are the same in every run; the environment variables
// RMX_MUTATION_SEED and RMX_MUTATION_ROUNDS ask for other ones, or for more.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "tests/support/guarded_buffer.h"

namespace support {

constexpr size_t kMutationRounds = 5000;

inline size_t numberFromEnvironment(const char* name, size_t fallback) {
    const char* text = std::getenv(name);
    return text ? std::strtoull(text, nullptr, 0) : fallback;
}

/// Makes copies of a sample, of bytes or of characters, with a few random changes each.
template <class Unit>
class Mutator {
public:
    static constexpr size_t kMaxChanges = 4;
    static constexpr size_t kMaxRun = 16;
    /// A copy is at most this many units longer than the sample.
    static constexpr size_t kMaxGrowth = kMaxChanges * kMaxRun;

    /// Mutators of different `series` make different changes.
    explicit Mutator(std::span<const Unit> sample, uint64_t series = 0)
        : sample_{sample}, random_{numberFromEnvironment("RMX_MUTATION_SEED", 1) + (series << 32)} {}

    std::vector<Unit> next() {
        std::vector<Unit> copy(sample_.begin(), sample_.end());
        for (size_t changes = 1 + below(kMaxChanges); changes != 0 && !copy.empty(); --changes) change(copy);
        return copy;
    }

private:
    size_t below(size_t limit) { return random_() % limit; }

    std::span<const Unit> pieceOfSample() {
        const auto tail = sample_.subspan(below(sample_.size()));
        return tail.first(std::min(tail.size(), 1 + below(kMaxRun)));
    }

    /// Extremes find the faults in lengths and counts; pieces of the sample itself get past a parser's first checks.
    void change(std::vector<Unit>& copy) {
        constexpr int kExtremes[] = {0, 1, 0x7F, 0x80, -1};
        const auto at = copy.begin() + static_cast<ptrdiff_t>(below(copy.size()));
        const auto run = [&](size_t most) {
            return std::min(copy.end() - at, static_cast<ptrdiff_t>(1 + below(most)));
        };
        switch (below(6)) {
            case 0: *at = static_cast<Unit>(random_()); break;
            case 1: *at = static_cast<Unit>(*at ^ (1u << below(8))); break;
            case 2: *at = pieceOfSample().front(); break;
            case 3: {
                const auto extreme = static_cast<Unit>(kExtremes[below(std::size(kExtremes))]);
                std::fill_n(at, run(sizeof(uint64_t)), extreme);
                break;
            }
            case 4: copy.erase(at, at + run(kMaxRun)); break;
            default: {
                const auto piece = pieceOfSample();
                copy.insert(at, piece.begin(), piece.end());
            }
        }
    }

    std::span<const Unit> sample_;
    std::mt19937_64 random_;
};

/// Calls `read(CORE::ByteSpan)` with every proper prefix of the sample.
template <class Read>
void forEachTruncation(CORE::ByteView sample, const Read& read) {
    GuardedBuffer buffer{sample.size()};
    for (size_t size = 0; size < sample.size(); ++size) read(buffer.place(sample.first(size)));
}

/// Calls `read(CORE::ByteSpan)` with randomly changed copies of the sample. A few of them may still be sound.
template <class Read>
void forEachMutation(CORE::ByteView sample, const Read& read, size_t rounds = kMutationRounds) {
    GuardedBuffer buffer{sample.size() + Mutator<uint8_t>::kMaxGrowth};
    Mutator<uint8_t> mutator{sample};
    for (size_t left = numberFromEnvironment("RMX_MUTATION_ROUNDS", rounds); left != 0; --left) {
        read(buffer.place(mutator.next()));
    }
}

/// Both of the above.
template <class Read>
void forEachDamagedCopy(CORE::ByteView sample, const Read& read, size_t rounds = kMutationRounds) {
    forEachTruncation(sample, read);
    forEachMutation(sample, read, rounds);
}

/// A terminated copy of the text, whose terminator is the last thing in the buffer.
inline const wchar_t* placeText(GuardedBuffer& buffer, std::wstring_view text) {
    const std::wstring terminated{text};
    const auto placed = buffer.place(CORE::byteView(terminated.c_str(), (text.size() + 1) * sizeof(wchar_t)));
    return reinterpret_cast<const wchar_t*>(placed.data());
}

/// Truncation and mutation for a reader of terminated text, `read(const wchar_t*)`.
template <class Read>
void forEachDamagedText(std::wstring_view sample, const Read& read, size_t rounds = kMutationRounds) {
    GuardedBuffer buffer{(sample.size() + Mutator<wchar_t>::kMaxGrowth + 1) * sizeof(wchar_t)};
    for (size_t size = 0; size < sample.size(); ++size) read(placeText(buffer, sample.substr(0, size)));

    Mutator<wchar_t> mutator{sample};
    for (size_t left = numberFromEnvironment("RMX_MUTATION_ROUNDS", rounds); left != 0; --left) {
        const std::vector<wchar_t> text = mutator.next();
        read(placeText(buffer, {text.data(), text.size()}));
    }
}

}  // namespace support
