/*
 * Checks how the string class sizes, moves and flags its buffer, and how characters, numbers and
 * standard strings get into it. The typed tests run once for char and once for wchar_t: they build
 * text with t(), edit it and read it back through plain() or binaryOf(), which keep embedded zeros
 * visible. Capacities, flags and addresses are compared too, since a wrong buffer can still hold
 * the right text.
 */
#include <climits>

#include "tests/common/strings/both_widths.h"
#include "tests/common/strings/dump_requests.h"

namespace CORE {
namespace {

BOTH_WIDTHS_SUITE(Buffer);

// Flags belong to the buffer, so without one addFlags answers 0 and keeps nothing. No step here
// may allocate, which the address shared with a fresh empty string shows.
TYPED_TEST(Buffer, EmptyStringAnswersEverythingWithoutABuffer) {
    Str s;
    EXPECT_EQ(s.addFlags(Str::kWipe), 0);
    EXPECT_EQ(s.pop_back() | s.pop_front() | s.front() | s.back() | s[0], 0);
    s.toLower().toUpper().reverse().trim().append(nullptr).replace(3, 3, nullptr).assign(t("x"), 0, Str::kWipe);
    s.setSize(0);
    EXPECT_EQ(s.c_str(), Str().c_str());
    EXPECT_EQ(s.begin(), s.end());
    EXPECT_EQ(s.RefCount(), 1);
    EXPECT_EQ(s.queryFlags(), 0);
}

// Outgrowing a buffer adds headroom of half the request but at least 128: 11 gives 11 + 128 = 139,
// and 1001 gives 1001 + 500 = 1501. The first buffer is exact. For 5 characters a buffer of 261 is
// kept, while one of 262 is replaced by 5 + 128 = 133.
TYPED_TEST(Buffer, GrowthRule) {
    const struct {
        size_t capacity, request, expected;
    } cases[] = {{0, 10, 10},    {10, 11, 139},    {139, 5, 139},      {261, 5, 261}, {262, 5, 133},
                 {1000, 5, 133}, {1500, 600, 900}, {1000, 1001, 1501}, {1000, 0, 0}};
    for (const auto& c : cases) {
        Str s(c.capacity, 'x');
        // Assigning from a pointer copies into s; the temporary itself would be moved in and bring
        // its own capacity.
        s = Str(c.request, 'y').c_str();
        EXPECT_EQ(s.capacity(), c.expected) << c.capacity << " to " << c.request;
        EXPECT_EQ(plain(s), std::string(c.request, 'y'));
    }
    EXPECT_EQ((Str(10, 'x') << 'y').capacity(), 139u);
}

TYPED_TEST(Buffer, ExactRequestsLeaveNoHeadroom) {
    Str s;
    s.reserve(20);
    EXPECT_EQ(s.capacity(), 20u);
    EXPECT_EQ(plain(s), "");
    s.reserve(5);
    EXPECT_EQ(s.capacity(), 20u);

    s.setSize(300);
    std::fill(s.begin(), s.end(), 'x');
    s.setSize(100);
    EXPECT_EQ(s.capacity(), 300u);
    // reserve counts from the current length, so 100 + 5 gives 105 and the rest of the 300 is
    // given back.
    s.reserve(5);
    EXPECT_EQ(s.capacity(), 105u);
    EXPECT_EQ(plain(s), std::string(100, 'x'));

    s.resize(2);
    s.resize(4, 'y');
    EXPECT_EQ(plain(s), "xxyy");
    s.resize(200);
    EXPECT_EQ(s.capacity(), 200u);
}

TYPED_TEST(Buffer, BinaryContentKeepsItsExactSizeUntilTheLengthChanges) {
    Str s = t("########");
    s.setBinary("a\0b\0c", 5);
    // Five bytes take three wide characters, and the sixth byte, the padding, must be zero. In the
    // narrow string index 5 is the terminator.
    EXPECT_EQ(s.length(), sizeof(TypeParam) == 1 ? 5u : 3u);
    EXPECT_EQ(reinterpret_cast<const char*>(s.c_str())[5], 0);
    EXPECT_EQ(binaryOf(Str(s)), "a\0b\0c"s);
    EXPECT_EQ(binaryOf(Str() = s), "a\0b\0c"s);
    EXPECT_EQ(s.copy().sizeBinary(), 0u);
    EXPECT_EQ((s + t("x")).sizeBinary(), 0u);

    s.setBinary(reinterpret_cast<const char*>(s.c_str()) + 1, 3);
    EXPECT_EQ(binaryOf(s), "\0b\0"s);

    Str none;
    none.setBinary("", 0);
    EXPECT_EQ(none.addFlags(2), 2) << "allocated";
    EXPECT_EQ(none.sizeBinary(), 0u);
}

TYPED_TEST(Buffer, WipeFlagTravelsWithCopiesAndSurvivesEdits) {
    Str secret;
    secret ^= t(" 'se\ncret' ").c_str();
    // The wipe flag is 1 and joins the 4 to give 5, but copies and conversions inherit the 1
    // alone.
    EXPECT_EQ(secret.addFlags(4), 5);
    EXPECT_EQ(Str(secret).queryFlags(), 1);
    EXPECT_EQ((secret + t("x")).queryFlags(), 1);
    EXPECT_EQ(secret._wstr().queryFlags(), 1);
    EXPECT_EQ(secret._mstr().queryFlags(), 1);
    EXPECT_EQ(secret.copy().queryFlags(), 0);

    secret.trim().unquote(t("'")).toWindowsCrLf().insert(0, 'x').findAndReplace(t("x"), t("y"));
    EXPECT_EQ(plain(secret), "yse\r\ncret");
    secret.replace(0, npos, t("other")).assign('z', 500);
    secret = t("moved in");
    EXPECT_EQ(secret.queryFlags(), 5);

    secret.setSize(0);
    EXPECT_EQ(Str(secret).queryFlags(), 0);
    EXPECT_EQ((secret ^= Str()).queryFlags(), 0);
}

TYPED_TEST(Buffer, SourceMayLieInsideTheTarget) {
    Str s = t("abcdef");
    // From index 2 there are four letters and the terminator left, so a count of 6 runs out of the
    // buffer. Seven from the start still fits, because it ends with the terminator.
    EXPECT_EQ(thrownBy([&] { s.assign(s.c_str() + 2, 6); }), "buffer overrun in overlapping data");
    EXPECT_EQ(plain(s.assign(s.c_str(), 7)), "abcdef\0"s);
    EXPECT_EQ(plain(s.assign(s.c_str() + 2)), "cdef");

    for (const unsigned short flags : {0, 1}) {
        std::string expected = "abc";
        s.clear();
        s.assign(t(expected), npos, flags);
        // A round turns n characters into 4n - 3, from 3 over 9 and 33 up to 8193, so the source
        // repeatedly lies in a buffer that has become too small.
        for (int i = 0; i < 6; ++i) {
            s << s;
            s.replace(1, 1, s.c_str() + 2);
            expected += expected;
            expected.replace(1, 1, expected.substr(2));
        }
        EXPECT_EQ(plain(s), expected);
    }

    s = t("ab");
    s.findAndReplace(s.c_str() + 1, s);
    EXPECT_EQ(plain(s.insert(1, s)), "aaabab");
    s = t("a&lt;");
    EXPECT_TRUE(s.xmlUnPrepare(s));
    EXPECT_EQ(plain(s), "a<");
}

TYPED_TEST(Buffer, ImpossibleSizesThrowAndChangeNothing) {
    const DumpRequests dumps;
    Str s = t("kept");
    // In wide characters npos / 2 + 1 doubles to 0 bytes, and npos - 2 wraps once three more are
    // added, so the size must be checked before such arithmetic.
    for (const size_t size : {0x80000000 / sizeof(TypeParam), npos / 2 + 1, npos - 2}) {
        EXPECT_EQ(thrownBy([&] { s.setSize(size); }), "OutOfMem");
        EXPECT_EQ(thrownBy([&] { s._setsize(size, false); }), "OutOfMem");
        EXPECT_EQ(thrownBy([&] { s.reserve(size); }), "OutOfMem");
        EXPECT_EQ(thrownBy([&] { s.append('x', size); }), "OutOfMem");
        EXPECT_EQ(thrownBy([&] { s.assign('x', size); }), "OutOfMem");
        EXPECT_EQ(thrownBy([&] { s.insert(1, t("x"), size); }), "OutOfMem");
    }
    EXPECT_EQ(thrownBy([&] { s.setBinary("x", 0x80000000); }), "OutOfMem");
    EXPECT_EQ(thrownBy([&] { s.setBinary(s.c_str(), npos); }), "OutOfMem");
    EXPECT_EQ(plain(s), "kept");
}

TYPED_TEST(Buffer, MovingHandsOverTheBuffer) {
    Str first = t("text");
    const auto* const buffer = first.c_str();
    Str second = std::move(first);
    first = std::move(second);
    EXPECT_EQ(first.c_str(), buffer);
    EXPECT_EQ(second.capacity(), 0u);  // NOLINT(bugprone-use-after-move)
}

TYPED_TEST(Buffer, ElementsAreBoundsChecked) {
    Str s = t("abc");
    // The element object keeps the character it was made with, so it still reads a after the x is
    // written.
    const auto before = s[0];
    s[0] = 'x';
    s.at(1) = s[2UL];
    EXPECT_EQ(plain(s), "xcc");
    EXPECT_EQ(TypeParam{before}, 'a');
    EXPECT_EQ(TypeParam{s[3]}, 0);
    EXPECT_EQ(thrownBy([&] { s[3] = 'x'; }), "Array bounds");
    EXPECT_EQ(thrownBy([&] { std::as_const(s)[4]; }), "Array bounds");
    EXPECT_EQ(thrownBy([&] { s[static_cast<char>(-1)]; }), "Array bounds");
    EXPECT_EQ(thrownBy([] { Str().setAt(0, 'x'); }), "Array bounds");
}

TYPED_TEST(Buffer, TakesNumbersCharactersAndStandardStrings) {
    EXPECT_EQ(plain(Str(-255, 16)), "ffffff01");
    EXPECT_EQ(plain(Str(-255, 10)), "-255");
    EXPECT_EQ(plain(Str(255UL, 2)), "11111111");
    EXPECT_EQ(plain(Str(-1LL, 2)), std::string(64, '1'));
    EXPECT_EQ(plain(Str(35, 36)), "z");
    EXPECT_EQ(plain(Str() << ULLONG_MAX << ' ' << UINT_MAX << L' ' << LLONG_MIN), "-1 4294967295 -9223372036854775808");
    EXPECT_EQ(plain((Str() = 12) += 3), "123");

    const std::basic_string<TypeParam> withZero{'a', 0, 'b'};
    Str s = withZero;
    // Construction takes all three characters, but += stops at the zero and adds just the a.
    EXPECT_EQ(plain(s += withZero), "a\0ba"s);
    EXPECT_EQ(s.strlen(), 1u);
    EXPECT_EQ(plain(Str(s.begin() + 2, s.end()) << &s), "baa\0ba"s);
    EXPECT_EQ(plain(t("<").c_str() + Str(&s).left(1) + '>'), "<a>");
}

TEST(Buffer, CharactersOfTheOtherWidthAreCutOrSignExtended) {
    // No code page is involved: 0x20AC keeps its low byte 0xAC, and 0xE9 is a negative char that
    // widens to 0xFFE9.
    EXPECT_EQ(mstr(L'\x20AC').view(), "\xAC");
    EXPECT_EQ(wstr('\xE9').view(), L"\xFFE9");
}

}  // namespace
}  // namespace CORE
