#include "tests/common/strings/both_widths.h"

namespace CORE {
namespace {

BOTH_WIDTHS_SUITE(Splitting);

TYPED_TEST(Splitting, AtACharacterOrAText) {
    const struct {
        std::string text;
        bool keepEmpty;
        size_t maxCount;
        Texts pieces;
    } cases[] = {{"a,,b,", false, npos, {"a", "b"}}, {",a,,b,", true, npos, {"", "a", "", "b"}},
                 {"a,b,c", false, 1, {"a", "b,c"}},  {",a,b", false, 1, {"a,b"}},
                 {"a,b", false, 0, {"a,b"}},         {"", true, npos, {}}};
    for (const auto& c : cases) {
        EXPECT_EQ(plain(t(c.text).split(',', c.keepEmpty, c.maxCount)), c.pieces) << c.text;
        EXPECT_EQ(plain(t(c.text).split(t(","), c.keepEmpty, c.maxCount)), c.pieces) << c.text;
    }
    EXPECT_EQ(plain(t("a\0b\0c\0\0"s).split(TypeParam{})), (Texts{"a", "b", "c"}));
    EXPECT_EQ(plain(t("a::b:::c\0::d"s).split(t("::"))), (Texts{"a", "b", ":c\0::d"s}));
    EXPECT_EQ(plain(t("a,b").split(nullptr)), (Texts{"a,b"}));

    corestrvec<TypeParam> out{t("a,b,c")};
    EXPECT_EQ(plain(out[0].split(out, ',')), (Texts{"a,b,c", "a", "b", "c"}));
}

TEST(Splitting, JoiningSkipsOnlyLeadingEmptyElements) {
    EXPECT_EQ(plain(corestrvec<wchar_t>{L"", L"a", L"", L"b\0c"s, L""}.join(L',')), "a,,b,");
    EXPECT_EQ(plain(corestrvec<wchar_t>().join(L',')), "");
}

TYPED_TEST(Splitting, IntoAMap) {
    EXPECT_EQ(plain(t("a=1;b=2;;a=3;c;d=;=4;e=5=6;A=7").splitMap(';', '=', true)),
              (Entries{{"", "4"}, {"a", "3"}, {"A", "7"}, {"b", "2"}, {"c", ""}, {"d", ""}, {"e", ""}}));
    EXPECT_EQ(plain(t("A=1;a=2;=").splitMap(';', '=', false)), (Entries{{"", ""}, {"A", "2"}}));
}

TYPED_TEST(Splitting, Tokens) {
    const std::map<std::string, Texts> cases = {{" one\ttwo ", {"one", "two"}},
                                                {"'a b' \"c'\"", {"a b", "c'"}},
                                                {"'a''b'c", {"a'b", "c"}},
                                                {"'open end", {"'open", "end"}},
                                                {"'a'' b", {"'a''", "b"}},
                                                {"a '' b", {"a"}},
                                                {"", {}}};
    for (const auto& [text, words] : cases) EXPECT_EQ(plain(Str::tokenList(t(text), t(" \t"), t("'\""))), words);

    Str line = t(" 'a b' 'c");
    TypeParam* cursor = line.data();
    EXPECT_EQ(plain(Str::token(&cursor, t(" "), t("'"))), "a b");
    EXPECT_EQ(cursor - line.data(), 6);
    EXPECT_EQ(plain(Str::token(&cursor, t(" "))), "'c");
    EXPECT_EQ(plain(Str::token(&cursor, t(" "))), "");
}

TYPED_TEST(Splitting, SubstitutionsWorkOnTheResultOfEarlierOnes) {
    const corestrmap<TypeParam> map(t("b=c"), t("a=b"), t("=x"));
    EXPECT_EQ(plain(t("aAb").substitute(map)), "cAc");
    EXPECT_EQ(plain(t("aAb").substitutei(map)), "ccc");

    const corestrvec<TypeParam> pairs{t(""), t(", "), t("b"), t("a"), t("a")};
    EXPECT_EQ(plain(t("a\0b\0B"s).substitute(pairs)), "a, a, B");
    EXPECT_EQ(plain(t("a\0b\0B"s).substitutei(pairs)), "a, a, a");
}

TYPED_TEST(Splitting, EnclosedNames) {
    const corestrmap<TypeParam> map(t("b=X"), t("loop=%loop%"), t("none="));
    const Entries cases = {{"%b%-%b%", "X-X"},   {"%a%", "%a%"}, {"%a%b%", "%aX"},
                           {"%loop%", "%loop%"}, {"%none%", ""}, {"%b%b%", "Xb%"}};
    for (const auto& [text, result] : cases) EXPECT_EQ(plain(t(text).substituteEnclosed(map, t("%"), t("%"))), result);
    EXPECT_EQ(plain(t("${${b}}${b").substituteEnclosed(map, t("${"), t("}"))), "${X}${b");
    EXPECT_EQ(plain(t("%b%").substituteEnclosed(map, nullptr, t("%")).substituteEnclosed(map, t("%"), nullptr)), "%b%");
}

}  // namespace
}  // namespace CORE
