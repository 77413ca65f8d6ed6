/*
 * Checks conversions between UTF-16, UTF-8, other code pages and COM strings, including the helper
 * that receives a BSTR through an out parameter and passes it on to a string. UTF-8 applies where
 * no code page is given. An unknown code page makes a direct conversion throw but leaves the
 * helper's target empty.
 */
#include <objbase.h>
#include <oleauto.h>
#include <relaymesh/bstr_ret.h>

#include "tests/common/strings/both_widths.h"
#include "tests/support/guarded_buffer.h"

namespace CORE {
namespace {

constexpr unsigned kUnknownCodePage = 4711;

TEST(Conversion, BetweenUtf16AndCodePages) {
    const wstr wide = L"\xE9\x20AC\xD83D\xDE00";
    const mstr utf8 = "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    EXPECT_EQ(wide._mstr().view(), utf8.view());
    EXPECT_EQ(utf8._tstr().view(), wide.view());
    EXPECT_EQ(wstr(300, L'\x20AC')._mstr().length(), 900u);
    EXPECT_EQ(plain(wstr(L"\x20AC\x4E2D")._mstr(1252)), "\x80?");
    EXPECT_EQ(mstr("\xFF")._wstr().view(), L"\xFFFD");
    EXPECT_EQ(plain(wstr(L"a\0b"s)._mstr()), "a");
    EXPECT_EQ(plain(mstr("a\0b"s)._wstr()), "a");

    // The bytes below belong to code page 437, where U+00E9 is 0x82; on a system with another one
    // the test stops here.
    ASSERT_EQ(GetOEMCP(), 437u);
    EXPECT_EQ(plain(mstr::to_oem_mstr("\xC3\xA9x", 2)), "\x82");
    EXPECT_EQ(plain(wstr::to_mstr_from_oem("\x82")), "\xC3\xA9");

    EXPECT_EQ(thrownBy([&] { (void)wide._mstr(kUnknownCodePage); }), "to_mstr Failed");
    EXPECT_EQ(thrownBy([&] { (void)utf8._wstr(kUnknownCodePage); }), "to_wstr Failed");
    // An empty string is answered before the code page matters, so it neither throws nor
    // allocates.
    EXPECT_EQ(wstr()._mstr(kUnknownCodePage).capacity(), 0u);
}

TEST(Conversion, CountedFormsReadNoFurtherThanTheCount) {
    const support::GuardedBuffer input{Bytes{'a', 'b', 'c', 0}};
    const uint8_t* const bytes = input.bytes().data();
    EXPECT_EQ(plain(mstr::to_wstr(reinterpret_cast<const char*>(bytes), 2)), "ab");
    // Read as wide characters, the last two of the four bytes are c, so a count of 1 ends exactly
    // with the input.
    EXPECT_EQ(plain(mstr::to_mstr(reinterpret_cast<const wchar_t*>(bytes) + 1, 1)), "c");
}

TEST(Conversion, ComStrings) {
    EXPECT_EQ(plain(wstr::bstr_to_wstr(SysAllocStringLen(L"a\0b", 3))), "a\0b"s);
    EXPECT_EQ(plain(wstr::bstr_to_mstr(SysAllocStringLen(L"a\0b", 3))), "a");
    EXPECT_EQ(wstr::bstr_to_wstr(mstr("\xC3\xA9").bstrRet()).view(), L"\xE9");
    EXPECT_TRUE(wstr::bstr_to_wstr(nullptr).empty() && wstr::olestr_to_mstr(nullptr).empty());

    const GUID guid = {0xABCDEF01, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(plain(wstr(guid)), "{ABCDEF01-0002-0003-0405-060708090A0B}");
    EXPECT_EQ(plain(mstr(guid)), plain(wstr(guid)));
}

TEST(Conversion, OutParameterFillsOrEmptiesItsTarget) {
    const auto answer = [](BSTR* out, const wchar_t* text) { *out = SysAllocString(text); };
    wstr wide;
    mstr narrow;
    answer(bstr_ret(wide), L"\xE9");
    answer(bstr_ret(&narrow, 1252), L"\xE9");
    EXPECT_EQ(plain(wide) + plain(narrow), "\xE9\xE9");

    answer(bstr_ret(&wide), nullptr);
    answer(bstr_ret(narrow, kUnknownCodePage), L"x");
    EXPECT_EQ(plain(wide) + plain(narrow), "");
    {
        // The block ends both holders before wide is read, and assigning first to second must not
        // take the text away from wide.
        bstr_ret first(wide);
        bstr_ret second(narrow);
        answer(first, L"twice");
        second = first;
    }
    EXPECT_EQ(plain(wide), "twice");
}

}  // namespace
}  // namespace CORE
