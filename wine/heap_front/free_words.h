/// The two words of a free block: one block of the cipher of the processor's AES instructions, under a key of the
/// process's own.
///
/// A free block's 16 bytes are the encipherment of what the front end knows of it: the block that it leads to (its
/// offset in the range, or none), its own offset in the range, and its span's time as its list's size has it. Reading
/// a block deciphers its words, and they are a free block's only where the offset and the time that come out are those
/// of the place where they lie: 96 bits that any other words, and any words made without the key, fit only by chance,
/// once in 2^96. This is encipherment with redundancy under a pseudo-random permutation, whose published argument is
/// that no number of enciphered blocks, at places chosen by whoever looks at them, helps to make one that deciphers to
/// another place; and since the cipher is such a permutation, the words show nothing of the key, and of where a block
/// leads nothing but that, like any words seen there before in the same time of its span, they lead where those did.
/// The key comes from the system's random numbers as the front end starts, and its rounds lie in no block.
///
/// What the coding cannot tell is a block's own earlier words written back in the same time of its span: they are
/// those of a free block at that place, and a list that leads on by them goes where they led.
#pragma once

#include <wmmintrin.h>

#include <cstdint>

namespace CORE::small_blocks {

/// Where a block lies, as its words are coded: its offset in the range, below 2^32, and its span's time as the size of
/// its list has it (the span's count of times that it began or ended serving a size, with that size in the low byte).
struct Place {
    uint32_t offset;
    uint64_t time;
};

/// What a free block's words code for where it leads when it leads nowhere: no block lies at an odd offset.
inline constexpr uint32_t kLeadsNowhere = 0xFFFF'FFFF;

/// The numbers of the key of the folds (`foldOf`): one for each 32 bits of a block's words, and one added.
inline constexpr int kFoldFactors = 5;

/// The rounds of the key, both ways, and the key of the folds, set once by `startCoding`.
struct alignas(64) RoundKeys {
    __m128i encipher[11];
    __m128i decipher[11];
    uint64_t fold[kFoldFactors];
};
extern constinit RoundKeys g_roundKeys;

/// Draws both keys from the system's random numbers and sets the rounds of the coding's (`setRounds`). False when no
/// random numbers are to be had.
[[nodiscard]] bool startCoding() noexcept;

/// Sets the rounds of this key, both ways: what `startCoding` does with the key that it draws, and what lets the coding
/// be checked against the cipher's published answers.
void setRounds(const uint8_t (&key)[16]) noexcept;

/// Whether the processor has the AES instructions.
[[nodiscard]] bool hasAesInstructions() noexcept;

[[gnu::always_inline]] inline __m128i enciphered(__m128i plain) {
    const RoundKeys& keys = g_roundKeys;
    __m128i state = _mm_xor_si128(plain, keys.encipher[0]);
    for (int round = 1; round < 10; ++round) state = _mm_aesenc_si128(state, keys.encipher[round]);
    return _mm_aesenclast_si128(state, keys.encipher[10]);
}

[[gnu::always_inline]] inline __m128i deciphered(__m128i coded) {
    const RoundKeys& keys = g_roundKeys;
    __m128i state = _mm_xor_si128(coded, keys.decipher[0]);
    for (int round = 1; round < 10; ++round) state = _mm_aesdec_si128(state, keys.decipher[round]);
    return _mm_aesdeclast_si128(state, keys.decipher[10]);
}

/// The words of a free block at this place that leads to the block at offset `next`, or to none.
[[gnu::always_inline]] inline __m128i freeWordsAt(Place place, uint32_t next) {
    return enciphered(
        _mm_set_epi64x(static_cast<int64_t>(place.time), static_cast<int64_t>(uint64_t{place.offset} << 32 | next)));
}

/// Whether `words` are those of a free block at this place; `next` is then where it leads.
[[gnu::always_inline]] inline bool readsAsFreeAt(__m128i words, Place place, uint32_t& next) {
    const __m128i plain = deciphered(words);
    const __m128i claimed =
        _mm_set_epi64x(static_cast<int64_t>(place.time), static_cast<int64_t>(uint64_t{place.offset} << 32));
    const __m128i placeBits = _mm_set_epi64x(-1, static_cast<int64_t>(0xFFFF'FFFF'0000'0000));
    next = static_cast<uint32_t>(_mm_cvtsi128_si32(plain));
    const __m128i same = _mm_cmpeq_epi32(_mm_and_si128(plain, placeBits), claimed);
    return _mm_movemask_epi8(same) == 0xFFFF;
}

/// What a thread keeps of a free block's words beside the block in its list, to see that they are unchanged when the
/// block leaves the list without deciphering them: the sum of the key's first number and of each 32 bits of the words
/// times another, modulo 2^64, of which the high 32 bits. For any two different words, such a sum agrees in those bits
/// for one key in 2^32, and as many of each result as of any other (the sum is strongly universal). The key lies in no
/// block, and the words do not depend on it, so a write that changes the words, however it is chosen from what they
/// are, keeps the fold only by that chance.
[[gnu::always_inline]] inline uint32_t foldOf(uint64_t low, uint64_t high) {
    constexpr uint64_t kLow32 = 0xFFFF'FFFF;
    const uint64_t* const key = g_roundKeys.fold;
    const uint64_t sum =
        key[0] + key[1] * (low & kLow32) + key[2] * (low >> 32) + key[3] * (high & kLow32) + key[4] * (high >> 32);
    return static_cast<uint32_t>(sum >> 32);
}

}  // namespace CORE::small_blocks
