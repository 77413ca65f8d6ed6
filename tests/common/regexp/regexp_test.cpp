/*
 * Drives a regular expression class through tables of patterns and texts and compares groups,
 * return values and error texts. Most matches are written out by groupsOf as one string, so a
 * single comparison covers offsets and contents together. Later tests turn to what a regexp keeps
 * between calls: its last match, its error text and what copies share. The last ones feed it very
 * long texts and damaged patterns, where it has to finish or give a reason.
 */
#include <gtest/gtest.h>
#include <relaymesh/regexp.h>

#include <memory>
#include <string>

#include "tests/support/files.h"
#include "tests/support/mutation.h"

namespace CORE {
namespace {

std::string utf8(const wstr& text) {
    return support::narrow(text.view());
}

/// The groups that took part, as "offset:text", with "-" for one that did not; or "no match".
std::string groupsOf(const Regexp& regexp) {
    std::string text;
    // Dashes wait here until a later group took part, so those at the end are never shown. For
    // (a)|(b) on "b" the result is "0:b - 0:b", but for (a)x|ab on "ab" it is just "0:ab".
    std::string gaps;
    for (unsigned group = 0; group < 10; ++group) {
        if (regexp.SubStart(group) == wstr::npos) {
            gaps += " -";
            continue;
        }
        EXPECT_EQ(regexp.SubLength(group), regexp[group].length());
        text += std::exchange(gaps, "") + " " + std::to_string(regexp.SubStart(group)) + ":" + utf8(regexp[group]);
    }
    return text.empty() ? "no match" : text.substr(1);
}

// The leftmost start wins, then the first alternative that lets the rest match, not the longest:
// a|ab takes "a" from "ab", but (a|ab)(c|)$ has to go back and take "ab" from "abc". A repeated
// group reports its last pass, and a group inside it that sat out that pass keeps its earlier
// value, as in ((a)|(b))*c. Line breaks are ordinary characters here: the dot takes them, and ^
// and $ mean the ends of the whole text.
TEST(Regexp, FindsTheFirstMatchAndItsGroups) {
    const struct {
        const wchar_t* pattern;
        const wchar_t* text;
        const char* groups;
        // The last group before the first one that took no part, or -1 without a match. So (a)|(b)
        // on "b" gives 0 although group 2 matched.
        int count;
    } cases[] = {
        {L"", L"", "0:", 0},
        {L"", L"abc", "0:", 0},
        {L"abc", L"ababcabc", "2:abc", 0},
        {L"abc", L"ABC", "no match", -1},
        {L"^b", L"a\nb", "no match", -1},
        {L"a$", L"a\na", "2:a", 0},
        {L"$", L"ab", "2:", 0},
        {L"^a|b", L"xab", "2:b", 0},
        {L"a.c", L"a\nc", "0:a\nc", 0},
        {L"a.", L"a", "no match", -1},
        {L"ab*", L"xabbbab", "1:abbb", 0},
        {L"ab+c", L"ac abbc", "3:abbc", 0},
        {L"ab?c", L"abbc ac", "5:ac", 0},
        {L"a\\**\\.\\\\", L"a***.\\", "0:a***.\\", 0},
        {L"a\nb+", L"a\nbb", "0:a\nbb", 0},
        {L".*b", L"abcabc", "0:abcab", 0},
        {L"a+a", L"ba", "no match", -1},
        {L"a*ab", L"aaab", "0:aaab", 0},
        {L".*needle", L"haystack", "no match", -1},
        {L"x*(long)?y", L"y", "0:y", 0},
        {L"[b-d]+", L"abcde", "1:bcd", 0},
        {L"[a-c-e]+", L"-ed", "1:ed", 0},
        {L"[]-]+", L"a]-", "1:]-", 0},
        {L"[-a]+", L"b-a", "1:-a", 0},
        {L"[^]a]+", L"a]bc", "2:bc", 0},
        {L"a[^b]", L"a", "no match", -1},
        {L"a[\uFFFD-\uFFFF]*", L"ab", "0:a", 0},
        {L"\\<is\\>", L"this is_ is", "9:is", 0},
        {L"\\>", L" a", "0:", 0},
        {L"a|ab", L"ab", "0:a", 0},
        {L"(a|ab)(c|)$", L"abc", "0:abc 0:ab 2:c", 2},
        {L"(a)|(b)", L"b", "0:b - 0:b", 0},
        {L"(a)x|ab", L"ab", "0:ab", 0},
        {L"(..)*", L"abcdef", "0:abcdef 4:ef", 1},
        {L"(ab)+ab", L"ababab", "0:ababab 2:ab", 1},
        {L"(ab)+c", L"c", "no match", -1},
        {L"((a)|(b))*c", L"abc", "0:abc 1:b 0:a 1:b", 3},
        {L"(a*)(a+)(b)?", L"aaa", "0:aaa 0:aa 2:a", 2},
        {L"(a+b?)*c", L"aabac", "0:aabac 3:a", 1},
    };
    for (const auto& [pattern, text, groups, count] : cases) {
        SCOPED_TRACE(utf8(pattern));
        Regexp regexp{pattern, 0};
        EXPECT_EQ(regexp.Match(text), count >= 0);
        EXPECT_EQ(regexp.SubStrings(), count);
        EXPECT_EQ(groupsOf(regexp), groups);
        // MatchFast returns the count itself, and 0 is a match, so its result must be compared
        // with 0 and not used as a truth value.
        EXPECT_EQ(regexp.MatchFast(text), count);
        EXPECT_EQ(groupsOf(regexp), groups);
    }
}

TEST(Regexp, IgnoringCaseLeavesSetsAlone) {
    Regexp regexp{L"aZ+@[a-c]", 1};
    EXPECT_TRUE(regexp.Match(L"AzZ@b"));
    EXPECT_FALSE(regexp.Match(L"az@B"));
    // The characters @ and ` differ by the same bit as A and a, so ignoring case by that bit alone
    // would take one for the other.
    EXPECT_FALSE(regexp.Match(L"az`b"));
}

TEST(Regexp, ABadPatternSaysWhatIsWrong) {
    // The longest run of plain letters that compiles; one letter more is refused.
    const std::wstring largest(32755, L'a');
    const std::wstring tooLarge = largest + L'a';
    std::wstring wrapsAround;
    // Each set spans 65532 characters, so all of them span 4294705152, just short of 2^32. A
    // 32-bit size that counts a few units more for each set would wrap to a small number and let
    // the pattern through.
    for (int i = 0; i < 65536; ++i) wrapsAround += L"[\2-\uFFFD]";

    const std::pair<const wchar_t*, std::string> cases[] = {
        {nullptr, "NULL argument to regcomp"},
        {L"a**", "nested *?+"},
        {L"(a)?+", "nested *?+"},
        {L"*a", "?+* follows nothing"},
        {L"(+a)", "?+* follows nothing"},
        {L"a|?", "?+* follows nothing"},
        {L"(a", "unterminated ()"},
        {L"a)", "unmatched ()"},
        {L"[b-a]", "invalid [] range"},
        {L"[a-", "unmatched []"},
        {L"[]", "unmatched []"},
        {L"\\<*", "*+ operand could be empty"},
        {L"(a|b*)+", "*+ operand could be empty"},
        {L"a\\", "trailing \\"},
        {L"()()()()()()()()()", ""},
        {L"()()()()()()()()()()", "too many ()"},
        {largest.c_str(), ""},
        {tooLarge.c_str(), "regexp too big"},
        {wrapsAround.c_str(), "regexp too big"},
    };
    for (const auto& [pattern, error] : cases) {
        Regexp regexp{pattern, 0};
        EXPECT_EQ(regexp.CompiledOK(), error.empty());
        EXPECT_EQ(utf8(regexp.GetErrorString()), error);
        // Matching with a pattern that did not compile replaces the compile error by a general
        // one, so the reason has to be read first.
        EXPECT_EQ(regexp.Match(largest), error.empty());
        EXPECT_EQ(utf8(regexp.GetErrorString()), error.empty() ? "" : "corrupted regexp");
    }
}

TEST(Regexp, ReplacementsQuoteTheLastMatch) {
    Regexp regexp{L"(a+)(x)?(b)()()()()()(c)", 0};
    ASSERT_TRUE(regexp.Match(L"_aabc_"));
    // An index past 9 gives the last group, which is "c" here.
    EXPECT_EQ(utf8(regexp[12]), "c");
    // A reference takes one digit, so \10 is group 1 followed by a zero, and group 2, which took
    // no part, adds nothing. A backslash makes & and itself literal; before other characters, or
    // at the end, it stays in the text.
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"", ""},
        {L"<&|\\0>", "<aabc|aabc>"},
        {L"\\3\\2\\10\\9", "baa0c"},
        {L"\\&\\\\1\\n\\", "&\\1\\n\\"},
    };
    for (const auto& [replacement, expected] : cases) EXPECT_EQ(utf8(regexp.GetReplaceString(replacement)), expected);

    EXPECT_FALSE(regexp.Match(L"other"));
    EXPECT_EQ(utf8(regexp.GetReplaceString(L"<&\\1>")), "<>");
}

TEST(Regexp, MisuseIsReportedInTheErrorText) {
    Regexp none;
    // Without a pattern this fails and leaves the error text empty, unlike GetReplaceString below.
    EXPECT_EQ(none.MatchFast(L"a"), -1);
    EXPECT_EQ(utf8(none.GetErrorString()), "");
    EXPECT_FALSE(none.CompiledOK() || none.Match(L"a"));
    EXPECT_EQ(none.SubStrings(), -1);
    EXPECT_EQ(none.SubLength(0), wstr::npos);
    EXPECT_EQ(utf8(none.GetReplaceString(L"a")), "");
    EXPECT_EQ(utf8(none.GetErrorString()), "NULL regexp");

    // Replacing changes the error text even of a const object: the compile error gives way to one
    // about the replacement.
    const Regexp broken{L"(", 0};
    EXPECT_EQ(utf8(broken.GetReplaceString(L"a")), "");
    EXPECT_EQ(utf8(broken.GetErrorString()), "damaged regexp fed to regsub");

    Regexp regexp{L"(b).", 0};
    EXPECT_EQ(regexp.MatchFast(nullptr), -1);
    EXPECT_EQ(utf8(regexp.GetErrorString()), "NULL argument to regexec");
    EXPECT_EQ(utf8(regexp.GetReplaceString(nullptr)), "");
    EXPECT_EQ(utf8(regexp.GetErrorString()), "NULL parm to regsub");

    wchar_t text[] = L"abc";
    EXPECT_EQ(regexp.MatchFast(text), 1);
    // The match points into the caller's text. Ending the text where the match "bc" began makes
    // the replacement fail, so the text has to stay alive and unchanged while the match is in use.
    text[1] = 0;
    EXPECT_EQ(utf8(regexp.GetReplaceString(L"x&")), "");
    EXPECT_EQ(utf8(regexp.GetErrorString()), "damaged match string");

    EXPECT_EQ(regexp.MatchFast(L"other"), -1);
    // The failed MatchFast returned -1, but the count of the match before it is still here; after
    // MatchFast, go by the return value.
    EXPECT_EQ(regexp.SubStrings(), 1);
    EXPECT_EQ(utf8(regexp.GetErrorString()), "");
}

TEST(Regexp, ACopyKeepsItsMatchUnlessASharerMatchesInPlace) {
    auto original = std::make_unique<Regexp>(L"b+", 0);
    ASSERT_TRUE(original->Match(L"abb"));
    Regexp copy{*original};
    Regexp assigned;
    assigned = *original;
    // Match leaves the copies with the old result, which also has to outlive the object it came
    // from.
    ASSERT_TRUE(original->Match(L"xxxxb"));
    original.reset();
    EXPECT_EQ(groupsOf(copy), "1:bb");

    assigned.ClearString();
    EXPECT_EQ(groupsOf(assigned), "no match");
    // MatchFast works in place on what is shared, so copy changes from "1:bb" to "5:bbb" although
    // nothing was called on it.
    EXPECT_EQ(assigned.MatchFast(L"xxxxxbbb"), 0);
    EXPECT_EQ(groupsOf(copy), "5:bbb");
}

TEST(Regexp, LinesAreMatchedOneByOne) {
    Regexp regexp{L"^b.*c$", 0};
    // Empty lines between the breaks do no harm, "abc" fails at ^b, and "b1c" ends the search.
    // Offsets count from the start of the line, so the match is at 0 though it stands at 7 in the
    // whole text.
    EXPECT_TRUE(Regexp::MatchRegexpStrings(regexp, L"abc\r\n\n\rb1c\r\nb2c"));
    EXPECT_EQ(groupsOf(regexp), "0:b1c");
    // As one text this would match, since the dot takes a line break; only the splitting prevents
    // it.
    EXPECT_FALSE(Regexp::MatchRegexpStrings(regexp, L"b\nc"));
    Regexp anything{L"", 0};
    // The empty pattern matches an empty text in Match, but here an empty text gives no line to
    // try.
    EXPECT_FALSE(Regexp::MatchRegexpStrings(anything, L""));
}

TEST(Regexp, LongTextsMatchOrFailWithAReason) {
    const std::wstring million = std::wstring(1'000'000, L'a') + L'c';
    EXPECT_TRUE(Regexp(L"^[ab]*.c$", 0).Match(million));

    Regexp loop{L"(a|b)*c", 0};
    ASSERT_TRUE(loop.Match(million));
    EXPECT_EQ(loop.SubLength(0), million.size());
    // The text has 1000001 characters with the "c" at 1000000, so the last pass of the group is
    // the "a" at 999999.
    EXPECT_EQ(loop.SubStart(1), million.size() - 2);
    EXPECT_EQ(utf8(loop.GetErrorString()), "");

    // Nine groups around the loop remember five times as much for each character.
    Regexp deep{L"(((((((((a|b)))))))))*c", 0};
    EXPECT_TRUE(deep.Match(million.substr(million.size() - 1000)));
    // The line that cannot be searched to its end keeps its reason, though a line after it is searched.
    EXPECT_FALSE(Regexp::MatchRegexpStrings(deep, million + L"\nab"));
    EXPECT_EQ(utf8(deep.GetErrorString()), "regexp search too complex");
    EXPECT_EQ(groupsOf(deep), "no match");
}

/// A search that would not end in seconds, or that would remember more than its stack holds, finds nothing and says
/// why; what it had recorded when it gave up is no match, and none of its groups took part.
TEST(Regexp, ASearchBeyondItsLimitsGivesUp) {
    const std::wstring manyA(3'000'000, L'a');
    // In the first case 100,000 starts with 50,000 passes each on average would make about 5
    // billion passes.
    const std::pair<const wchar_t*, std::wstring> cases[] = {
        // Every start repeats the group to the end again, so the steps grow with the square of the text.
        {L"x(a|b)*c|(a|b)*d", manyA.substr(0, 100'000)},
        // The loop remembers too much before the second alternative, which alone would match, is tried.
        {L"(a|b)*c|.*d", manyA + L'd'},
    };
    for (const auto& [pattern, text] : cases) {
        SCOPED_TRACE(utf8(pattern));
        Regexp regexp{pattern, 0};
        EXPECT_FALSE(regexp.Match(text));
        EXPECT_EQ(utf8(regexp.GetErrorString()), "regexp search too complex");
        EXPECT_EQ(regexp.SubStrings(), -1);
        for (unsigned group = 0; group < 10; ++group) EXPECT_EQ(regexp.SubStart(group), wstr::npos) << group;
    }
}

/// Each start but the last compares thousands of characters before it fails, some 60 million steps in all, which the
/// limit allows: a smaller one would take searches like this for hopeless ones.
TEST(Regexp, ASearchOfTensOfMillionsOfStepsStillFindsItsMatch) {
    constexpr size_t kLiteral = 5'000;
    constexpr size_t kFailedStarts = 12'000;
    const std::wstring pattern = std::wstring(kLiteral, L'a') + L'b';
    Regexp regexp{pattern.c_str(), 0};
    // The text has 17000 times "a" before its "b", so only start 12000 has exactly 5000 of them in
    // front of it.
    ASSERT_TRUE(regexp.Match(std::wstring(kFailedStarts + kLiteral, L'a') + L'b')) << utf8(regexp.GetErrorString());
    EXPECT_EQ(regexp.SubStart(0), kFailedStarts);
    EXPECT_EQ(regexp.SubLength(0), kLiteral + 1);
}

TEST(Regexp, DamagedPatternsCompileOrFailButStayInBounds) {
    support::GuardedBuffer buffer{64};
    // The text lies in guarded memory so that reading past it faults instead of going unnoticed.
    const wchar_t* text = support::placeText(buffer, L"ab 1.c]-d");
    support::forEachDamagedText(L"^(a|b+)*\\<[0-9]?\\.(c[]x-z]|.)+[^a]d\\>$", [&](const wchar_t* pattern) {
        Regexp regexp{pattern, 0};
        // A damaged pattern may compile or not, but a refused one has to give a reason and an
        // accepted one must give none.
        EXPECT_EQ(regexp.CompiledOK(), regexp.GetErrorString().empty()) << pattern;
        if (regexp.MatchFast(text) >= 0) EXPECT_LE(regexp.SubStart(0) + regexp.SubLength(0), wcslen(text)) << pattern;
    });
}

}  // namespace
}  // namespace CORE
