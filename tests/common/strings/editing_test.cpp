/*
 * Checks the members that search, cut, replace and trim text and those that split and join paths.
 * One long random run holds the basic edits against std::string; the other tests pin down fixed
 * cases. Many of these turn on an embedded zero, as some members work on the full length and
 * others end at the zero.
 */
#include <random>

#include "tests/common/strings/both_widths.h"

namespace CORE {
namespace {

BOTH_WIDTHS_SUITE(Editing);

TYPED_TEST(Editing, RandomEditsAgreeWithTheStandardString) {
    std::mt19937 random{7};
    Str s;
    std::string model;
    for (int round = 0; round < 3000; ++round) {
        const size_t pos = random() % (model.size() + 5);
        // std::string throws for a position past its end, where this class must cut it to the
        // length; pos can lie up to 4 beyond.
        const size_t clamped = std::min(pos, model.size());
        const size_t count = random() % 50 ? random() % 40 : npos;
        std::string text(random() % 90, 0);
        for (char& c : text) c = static_cast<char>(random());

        ASSERT_EQ(plain(s.substr(pos, count)), model.substr(clamped, count));
        ASSERT_EQ(plain(s.left(pos)), model.substr(0, clamped));
        ASSERT_EQ(plain(s.right(pos)), model.substr(model.size() - clamped));
        // This line edits both strings, so it must come last: clamped belongs to the length before
        // the edit.
        ASSERT_EQ(plain(s.replace(pos, count, t(text))), model.replace(clamped, count, text));
    }
}

TYPED_TEST(Editing, SingleCharactersAndPointers) {
    Str s = t("bd");
    s.push_front('a');
    s.push_back('e');
    EXPECT_EQ(*s.insert(s.begin() + 2, 'c'), 'c');
    EXPECT_EQ(plain(s.reverse()), "edcba");
    EXPECT_EQ(std::string(s.rbegin(), s.rend()), "abcde");
    EXPECT_EQ(s.pop_front(), 'e');
    EXPECT_EQ(s.pop_back(), 'a');
    EXPECT_EQ(*s.erase(s.begin()), 'c');
    s.erase(s.begin(), s.begin());
    EXPECT_EQ(plain(s.toUpper()), "CB");
    EXPECT_EQ(plain(s.toLower()), "cb");
    s.erase(s.begin(), s.end());
    EXPECT_EQ(plain(s), "");
}

TYPED_TEST(Editing, Trimming) {
    // A text with nothing to trim keeps its zero and what follows, but as soon as one end is
    // trimmed the text ends at the first zero.
    const Entries cases = {{" \tab c\r\n", "ab c"}, {"   ", ""}, {"a\0b"s, "a\0b"s}, {" a\0b"s, "a"}, {"a\0b "s, "a"}};
    for (const auto& [text, trimmed] : cases) EXPECT_EQ(plain(t(text).trim()), trimmed);
    EXPECT_EQ(plain(t("xax").trimLeft(t("x"))), "ax");
    EXPECT_EQ(plain(t("xax").trimRight(t("x"))), "xa");
    EXPECT_EQ(plain(t(" a ").trim(t(""))), " a ");
}

TYPED_TEST(Editing, Unquoting) {
    const Entries cases = {{"'a'b'", "a'b"}, {"'a\"", "'a\""}, {"'", "'"}, {"\"\"", ""}, {"aba", "aba"}};
    for (const auto& [text, bare] : cases) EXPECT_EQ(plain(t(text).unquote(t("\"'"))), bare);
    EXPECT_EQ(plain(t("'a'").unquote(nullptr)), "'a'");
}

TYPED_TEST(Editing, LineEnds) {
    const Entries cases = {{"a\nb\rc\r\nd", "a\r\nb\r\nc\r\nd"}, {"\r", "\r\n"}, {"\n\r", "\r\n\r\n"}, {"", ""}};
    for (const auto& [text, windows] : cases) EXPECT_EQ(plain(t(text).toWindowsCrLf()), windows);
}

TYPED_TEST(Editing, ForwardSearch) {
    // A search for one character covers the full length and finds X at 5. Searches for a string or
    // a set end at the zero at index 4 unless they start behind it.
    const Str s = t("abcb\0Xb"s);
    EXPECT_EQ(s.find('b', 2), 3u);
    EXPECT_EQ(s.find('X'), 5u);
    EXPECT_EQ(s.find(TypeParam{}, 5), npos);
    EXPECT_EQ(s.find(t("cb")), 2u);
    EXPECT_EQ(s.find(t("Xb")), npos);
    EXPECT_EQ(s.find(t("Xb"), 5), 5u);
    EXPECT_EQ(s.find(t("")), npos);
    EXPECT_EQ(s.find(t("b"), npos), npos);
    EXPECT_EQ(s.findi(t("B"), 2), 3u);
    EXPECT_EQ(s.findi(t("x")), npos);
    EXPECT_EQ(s.findi(t("x"), 5), 5u);
    EXPECT_EQ(s.find_first_of(t("Xc")), 2u);
    EXPECT_EQ(s.find_first_of(t("X")), npos);
    EXPECT_EQ(s.find_first_not_of(t("abc")), 4u);
    EXPECT_EQ(s.find_first_not_of(t(""), 1), 1u);
    EXPECT_EQ(t("  ").find_first_not_of(t(" ")), npos);
}

TYPED_TEST(Editing, BackwardSearchLeavesOutTheEnd) {
    // The number counts characters left out at the end and is not a start position as in
    // std::string: leaving out 1 hides the ab at 6, so findri answers 3, and leaving out 8 hides
    // the whole text.
    const Str s = t("abxAbxab");
    EXPECT_EQ(s.findr('x'), 5u);
    EXPECT_EQ(s.rfind('x', 3), 2u);
    EXPECT_EQ(s.findr('a', 8), npos);
    EXPECT_EQ(s.findr(t("ab")), 6u);
    EXPECT_EQ(s.rfind(t("ab"), 1), 0u);
    EXPECT_EQ(s.findri(t("AB"), 1), 3u);
    EXPECT_EQ(s.findri(nullptr), npos);
    EXPECT_EQ(s.find_last_of(t("Ax"), 3), 3u);
    EXPECT_EQ(s.find_last_of(t("z")), npos);
    EXPECT_EQ(s.find_last_not_of(t("ab")), 5u);
    EXPECT_EQ(t("a\0a"s).findr('a'), 0u);
}

TYPED_TEST(Editing, ReplacingEveryOccurrence) {
    // Replaced text is not searched again, or turning x into xx would not end. The search stops at
    // a zero but keeps what follows it, and an empty search text finds nothing.
    const struct {
        std::string text, from, to;
        size_t start, count;
        std::string result;
    } cases[] = {{"aaaa", "aa", "a", 0, 2, "aa"},  {"xx", "x", "xx", 0, 2, "xxxx"},    {"abab", "ab", "", 0, 2, ""},
                 {"abab", "a", "c", 1, 1, "abcb"}, {"a\0a"s, "a", "b", 0, 1, "b\0a"s}, {"ab", "", "c", 0, 0, "ab"},
                 {"ab", "A", "c", 0, 0, "ab"},     {"ab", "a", "c", 9, 0, "ab"}};
    for (const auto& c : cases) {
        Str s = t(c.text);
        EXPECT_EQ(s.findAndReplace(t(c.from), t(c.to), c.start), c.count) << c.text;
        EXPECT_EQ(plain(s), c.result);
    }
    Str s = t("aAbXaaB");
    EXPECT_EQ(s.findiAndReplace(t("Ab"), nullptr, 1), 2u);
    EXPECT_EQ(s.findAndReplace('a', 'b', 1), 1u);
    EXPECT_EQ(plain(s), "aXb");
}

TYPED_TEST(Editing, TakingPathsApart) {
    // Slash and backslash both separate. dropLastPath also turns the slash into a backslash, while
    // dropSuffix leaves it and cuts at the last dot, even if a backslash follows that dot.
    const struct {
        std::string path, first, dropFirst, last, dropLast, dropSuffix;
    } cases[] = {{"C:/dir\\a.tar.gz", "C:", "dir\\a.tar.gz", "a.tar.gz", "C:\\dir", "C:/dir\\a.tar"},
                 {"prog", "prog", "", "prog", "", "prog"},
                 {"\\a.d\\", "", "a.d\\", "", "\\a.d", "\\a"},
                 {"", "", "", "", "", ""}};
    for (const auto& c : cases) {
        EXPECT_EQ(plain(Str::firstPath(t(c.path))), c.first);
        EXPECT_EQ(plain(Str::dropFirstPath(t(c.path))), c.dropFirst);
        EXPECT_EQ(plain(Str::lastPath(t(c.path))), c.last);
        EXPECT_EQ(plain(Str::dropLastPath(t(c.path))), c.dropLast);
        EXPECT_EQ(plain(Str::dropSuffix(t(c.path))), c.dropSuffix);
    }
    EXPECT_EQ(plain(Str::dropSuffix(nullptr) + Str::normalizePath(nullptr)), "");
}

TYPED_TEST(Editing, PuttingPathsTogether) {
    // A backslash is put between the parts unless the start ends with one or the part begins with
    // a slash. A slash at the end of the start does not count, so d/ and f give d/\f as the
    // result.
    const std::string joins[][3] = {{"d", "f", "d\\f"}, {"d\\", "f", "d\\f"}, {"d", "/f", "d\\f"},
                                    {"d", "", "d\\"},   {"d/", "f", "d/\\f"}, {"", "a/b", "a\\b"}};
    for (const auto& [start, part, whole] : joins) {
        Str s = t(start);
        s.appendPath(t(part));
        s.appendPath(nullptr);
        EXPECT_EQ(plain(s), whole);
    }
    // A leading double slash survives as the mark of a server path, while a single leading one and
    // a trailing one are dropped. Going up from the drive stays at the drive.
    const Entries normal = {{"C:/a/./b/../c", "C:\\a\\c"},
                            {"C:/../x", "C:\\x"},
                            {"//server/share/../x", "\\\\server\\x"},
                            {"/a//b/", "a\\b"}};
    for (const auto& [path, expected] : normal) EXPECT_EQ(plain(Str::normalizePath(t(path))), expected);
}

}  // namespace
}  // namespace CORE
