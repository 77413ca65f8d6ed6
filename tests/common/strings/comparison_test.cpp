/*
 * Checks ordering, equality, wildcard matching and the maps that depend on them. Order and
 * equality follow the user's collation rather than the character codes, and the maps sort and look
 * up their keys by the same kind of comparison, so a change to comparing also changes which map
 * entries coincide.
 */
#include "tests/common/strings/both_widths.h"

namespace CORE {
namespace {

BOTH_WIDTHS_SUITE(Comparison);

TYPED_TEST(Comparison, OrderIsTheCollationNotTheCodes) {
    const Str ascending[] = {t(""), t("a"), t("A"), t("ab"), t("abc"), t("abd"), t("B")};
    for (const Str& a : ascending) {
        for (const Str& b : ascending) {
            // Both lie in one array sorted in the expected order, so their addresses give the
            // sign: a at index 1 against ab at 3 gives -1.
            const int expected = (&a > &b) - (&a < &b);
            EXPECT_EQ(a.compare(b), expected);
            EXPECT_EQ(a.compare(b.c_str()), expected);
            EXPECT_EQ(a < b, expected < 0);
            EXPECT_EQ(a.c_str() >= b, expected >= 0);
            EXPECT_EQ(a == b, expected == 0);
            EXPECT_EQ(a != b.view(), expected != 0);
        }
    }
    EXPECT_EQ(t("abc").comparei(t("ABC")), 0);
    EXPECT_TRUE(Str() > nullptr && Str() != nullptr);
}

TYPED_TEST(Comparison, OnlyACountShortOfTheTerminatorIsAPrefixTest) {
    EXPECT_EQ(t("abcdef").compare(t("abc"), 3), 0);
    EXPECT_EQ(t("abcdef").comparei(t("ABCx"), 3), 0);
    // A count of 4 reaches the terminator of abc, so whole strings are compared and abcdef is
    // greater; with 3 it was a prefix test.
    EXPECT_EQ(t("abcdef").compare(t("abc"), 4), 1);
    EXPECT_EQ(t("ab").compare(t("abc"), 3), -1);

    // The collation passes over the control character, so these are equal once the longer is cut behind it.
    const Str longer = t("on\1ly");
    EXPECT_EQ(longer.compare(t("on")), 1);
    EXPECT_EQ(longer.comparei(t("ON"), 3), 1);
    EXPECT_NE(t("on"), longer);
    EXPECT_FALSE(longer.toBool());
    EXPECT_TRUE(corestrmap<TypeParam>().keyLess(t("on"), longer));
}

TEST(Comparison, FastEqualityAgreesWithTheSystem) {
    std::vector<std::wstring> texts = {L"", L"\xE9", L"\xC9", L"e\x301", L"\xDF", L"ss", L"a\1", L"a\x7F", L"a\xAD"};
    // Adds 95 characters in three positions, which makes 294 texts and 86436 ordered pairs,
    // compared with and without regard to case.
    for (wchar_t c = L' '; c <= L'~'; ++c) texts.insert(texts.end(), {{c}, {L'a', c}, {c, L'A'}});
    for (const auto& a : texts) {
        for (const auto& b : texts) {
            const auto systemEqual = [&](DWORD flags) {
                return CompareStringW(LOCALE_USER_DEFAULT, flags, a.c_str(), -1, b.c_str(), -1) == CSTR_EQUAL;
            };
            ASSERT_EQ(wstr::equals(a, b), systemEqual(0)) << a << " " << b;
            ASSERT_EQ(wstr::equalsi(a, b), systemEqual(NORM_IGNORECASE)) << a << " " << b;
        }
    }
}

TYPED_TEST(Comparison, Wildcards) {
    // Stars and question marks are special in the pattern alone: a?c matches the text a*c, but the
    // pattern b does not match a star.
    const struct {
        std::string pattern;
        Texts matching, others;
    } cases[] = {{"", {""}, {"a"}},
                 {"****", {"", "any"}, {}},
                 {"a?c", {"abc", "a*c"}, {"ac", "abbc"}},
                 {"a*c", {"ac", "acbc", "a*c"}, {"abcd", "abC"}},
                 {"*ab*?", {"aabx", "abab"}, {"ab", "ba"}},
                 {"b", {"b"}, {"abc", "*"}}};
    for (const auto& c : cases) {
        for (const auto& text : c.matching) EXPECT_TRUE(t(text).wildMatch(t(c.pattern), true)) << c.pattern << text;
        for (const auto& text : c.others) EXPECT_FALSE(t(text).wildMatch(t(c.pattern), true)) << c.pattern << text;
    }
    EXPECT_TRUE(t("ABC\xC9").wildMatch(t("a*c\xE9"), false));
    EXPECT_TRUE(Str::wildMatch(t("a?x"), 2, t("aby"), 2, true));
    EXPECT_TRUE(t("\0?"s).wildSpec() && t("a*").wildSpec() && !t("a").wildSpec() && !Str().wildSpec());

    // Trying every way to share this text among the stars would never end.
    Str stars;
    for (int i = 0; i < 40; ++i) stars << t("*a");
    EXPECT_FALSE(Str(2000, 'a').wildMatch(stars << 'b', false));
}

TYPED_TEST(Comparison, MapOrdersItsKeysByItsCaseFlag) {
    corestrmap<TypeParam> exact;
    for (const char* key : {"Name", "b", "NAME", "A"}) exact[t(key)] = t(key);
    corestrvec<TypeParam> keys;
    for (const auto& [key, value] : exact) keys.push_back(key);
    EXPECT_EQ(plain(keys), (Texts{"A", "b", "Name", "NAME"}));

    corestrmap<TypeParam> relaxed(false);
    relaxed[t("a")] = t("old");
    relaxed[t("z")] = t("kept");
    relaxed.assignAll(exact);
    // The entries of exact arrive in the order A, b, Name, NAME. The key a keeps its spelling and
    // takes the value A; Name is inserted first, and NAME then replaces its value.
    EXPECT_EQ(plain(relaxed), (Entries{{"a", "A"}, {"b", "b"}, {"Name", "NAME"}, {"z", "kept"}}));
    // B finds the key b in the copy, so copying a map must carry the case flag along.
    EXPECT_TRUE(corestrmap(relaxed).contains(t("B").c_str()));
}

TEST(Comparison, MapFromAListOfPairs) {
    // The null ends the list, so the pair behind it is ignored. The first equals sign splits a
    // pair, and a repeated key takes the later value.
    const corestrmap<wchar_t> map(L"x=1", L"y=", L"z", L"a=b=c", L"x=2", L"", nullptr, L"after=end");
    EXPECT_EQ(plain(map), (Entries{{"", ""}, {"a", "b=c"}, {"x", "2"}, {"y", ""}, {"z", ""}}));
    EXPECT_TRUE(corestrmap<wchar_t>(nullptr).empty());
}

}  // namespace
}  // namespace CORE
