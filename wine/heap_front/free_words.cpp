#include "wine/heap_front/free_words.h"

#include <windows.h>
#include <cpuid.h>
#include <ntsecapi.h>

#include <algorithm>
#include <iterator>

namespace CORE::small_blocks {

constinit RoundKeys g_roundKeys{};

namespace {

/// The next round of the key from the one before: its last word, turned, put through the cipher's table and given the
/// round's constant (`assisted`), added to each of the words, each of which was first added to those before it.
__m128i nextRound(__m128i before, __m128i assisted) {
    assisted = _mm_shuffle_epi32(assisted, 0xFF);
    before = _mm_xor_si128(before, _mm_slli_si128(before, 4));
    before = _mm_xor_si128(before, _mm_slli_si128(before, 4));
    before = _mm_xor_si128(before, _mm_slli_si128(before, 4));
    return _mm_xor_si128(before, assisted);
}

/// The instruction takes its round's constant as an immediate, so each round is its own instance.
template <int kRound, int kConstant>
void expandRound(RoundKeys& keys) {
    keys.encipher[kRound] =
        nextRound(keys.encipher[kRound - 1], _mm_aeskeygenassist_si128(keys.encipher[kRound - 1], kConstant));
}

}  // namespace

bool hasAesInstructions() noexcept {
    unsigned eax, ebx, ecx, edx;
    return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_AES);
}

bool startCoding() noexcept {
    // The key of the coding, then that of the folds.
    struct Drawn {
        uint8_t coding[16];
        uint64_t fold[kFoldFactors];
    } drawn;
    if (!RtlGenRandom(&drawn, sizeof drawn)) return false;
    setRounds(drawn.coding);
    std::copy(std::begin(drawn.fold), std::end(drawn.fold), g_roundKeys.fold);
    SecureZeroMemory(&drawn, sizeof drawn);
    return true;
}

void setRounds(const uint8_t (&key)[16]) noexcept {
    RoundKeys& keys = g_roundKeys;
    keys.encipher[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
    expandRound<1, 0x01>(keys);
    expandRound<2, 0x02>(keys);
    expandRound<3, 0x04>(keys);
    expandRound<4, 0x08>(keys);
    expandRound<5, 0x10>(keys);
    expandRound<6, 0x20>(keys);
    expandRound<7, 0x40>(keys);
    expandRound<8, 0x80>(keys);
    expandRound<9, 0x1B>(keys);
    expandRound<10, 0x36>(keys);
    // The inverse cipher in the order of the rounds, with the columns of its inner rounds mixed back.
    keys.decipher[0] = keys.encipher[10];
    for (int round = 1; round < 10; ++round) keys.decipher[round] = _mm_aesimc_si128(keys.encipher[10 - round]);
    keys.decipher[10] = keys.encipher[0];
}

}  // namespace CORE::small_blocks
