// The coding of free blocks on its own, through the front end's key schedule and rounds: the cipher gives the
// published answers of AES-128, and words read as a free block's only at the place that they were made for, in every
// bit of it.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "wine/heap_front/free_words.h"

namespace CORE::small_blocks {
namespace {

/// A block of the cipher as 32 hexadecimal digits, its first byte first, as the cipher's examples are written.
using Hex = std::string;

__m128i blockOf(const Hex& digits) {
    uint8_t bytes[16];
    for (size_t i = 0; i < sizeof bytes; ++i)
        bytes[i] = static_cast<uint8_t>(std::stoul(digits.substr(2 * i, 2), nullptr, 16));
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes));
}

Hex hexOf(__m128i block) {
    uint8_t bytes[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), block);
    Hex digits;
    for (const uint8_t byte : bytes) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", byte);
        digits += pair;
    }
    return digits;
}

void setRoundsOf(const Hex& key) {
    uint8_t bytes[16];
    _mm_storeu_si128(reinterpret_cast<__m128i*>(bytes), blockOf(key));
    setRounds(bytes);
}

struct KnownAnswer {
    const char* what;
    const char *key, *plain, *coded;
};

// The examples of the standard of the cipher (FIPS-197): that of its worked encipherment, and its vector of AES-128.
constexpr KnownAnswer kKnownAnswers[] = {
    {"the worked example", "2b7e151628aed2a6abf7158809cf4f3c", "3243f6a8885a308d313198a2e0370734",
     "3925841d02dc09fbdc118597196a0b32"},
    {"the vector of AES-128", "000102030405060708090a0b0c0d0e0f", "00112233445566778899aabbccddeeff",
     "69c4e0d86a7b0430d8cdb78070b4c55a"},
};

/// A cipher that is a permutation and inverts, but no longer AES (a round's constant, or a round, wrong in the key
/// schedule or in the rounds), would code free blocks as soundly for all that the front end checks: only the known
/// answers tell it.
TEST(FreeWords, TheCodingIsAes128BothWays) {
    ASSERT_TRUE(hasAesInstructions());
    for (const KnownAnswer& known : kKnownAnswers) {
        setRoundsOf(known.key);
        EXPECT_EQ(hexOf(enciphered(blockOf(known.plain))), known.coded) << known.what;
        EXPECT_EQ(hexOf(deciphered(blockOf(known.coded))), known.plain) << known.what;
    }
}

/// The part of a place that a bit of its 96 lies in.
std::string partOf(int bit) {
    if (bit < 32) return "the offset's bit " + std::to_string(bit);
    const int timeBit = bit - 32;
    if (timeBit < 8) return "the size class's bit " + std::to_string(timeBit);
    return "the span's count's bit " + std::to_string(timeBit - 8) + (timeBit >= 32 ? ", in the time's high word" : "");
}

Place movedBy(Place place, int bit) {
    if (bit < 32) {
        place.offset ^= uint32_t{1} << bit;
    } else {
        place.time ^= uint64_t{1} << (bit - 32);
    }
    return place;
}

/// Words copied from another place, as where the place differs in the time's high word alone (a span that rested and
/// served again 2^23 times since, or 2^24 times: some seconds of one thread), or in the size class alone (the same
/// span and count, read by a list of another size), never read as free there. Every bit of the place counts.
TEST(FreeWords, WordsReadAsFreeOnlyAtTheirOwnPlace) {
    ASSERT_TRUE(hasAesInstructions());
    setRoundsOf(kKnownAnswers[0].key);
    constexpr Place kPlaces[] = {{0x0012'3460, uint64_t{7} << 8 | 3},
                                 {0xFFFF'FC00, uint64_t{0x00AB'CDEF'0123'45} << 8 | 64}};
    for (const Place place : kPlaces) {
        for (const uint32_t leadsTo : {kLeadsNowhere, uint32_t{0x0012'3000}}) {
            const __m128i words = freeWordsAt(place, leadsTo);
            uint32_t next = 0;
            EXPECT_TRUE(readsAsFreeAt(words, place, next) && next == leadsTo) << place.offset;
            for (int bit = 0; bit < 96; ++bit) {
                EXPECT_FALSE(readsAsFreeAt(words, movedBy(place, bit), next))
                    << "at offset " << std::hex << place.offset << std::dec << ", words read as free where "
                    << partOf(bit) << " differs";
            }
        }
    }
}

}  // namespace
}  // namespace CORE::small_blocks
