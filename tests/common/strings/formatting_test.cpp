#include <climits>
#include <cstdio>

#include "tests/common/strings/both_widths.h"

namespace CORE {
namespace {

BOTH_WIDTHS_SUITE(Formatting);

TYPED_TEST(Formatting, LongResultsAreWhole) {
    for (const size_t length : {8190, 8191, 8192, 8193, 100'000}) {
        const std::string filler(length - 2, 'x');
        EXPECT_EQ(plain(Str::printf(t("%s%d"), t(filler).c_str(), 42)), filler + "42") << length;
        EXPECT_EQ(plain(Str::printf(t("%2$d%1$s"), t(filler).c_str(), 42)), "42" + filler) << length;
    }
}

TEST(Formatting, CapitalSpecifiersTakeTheOtherWidth) {
    EXPECT_EQ(plain(wstr::printf(L"%s %S %hs %ls %c%C", L"ab", "cd", "ef", L"gh", L'i', 'j')), "ab cd ef gh ij");
    EXPECT_EQ(plain(mstr::printf("%s %S %hs %ls", "ab", L"cd", "ef", L"gh")), "ab cd ef gh");
}

TYPED_TEST(Formatting, MalformedFormatGivesAnEmptyText) {
    for (const char* format : {"text %y", "text %", "text %n", "%1$d %d", "%d %1$d", "%0$d", "%200$d"}) {
        int target = 0;
        EXPECT_EQ(plain(Str::printf(t(format), &target, &target)), "") << format;
    }
    EXPECT_EQ(plain(Str::printf(nullptr)), "");
    EXPECT_EQ(plain(Str::printf(t("a%cb"), 0)), "a");
}

TYPED_TEST(Formatting, ErrorTexts) {
    const std::string denied = plain(Str::errorText(ERROR_ACCESS_DENIED));
    ASSERT_FALSE(denied.empty());
    EXPECT_NE(denied.back(), '\n');
    EXPECT_EQ(plain(Str::formatError(ERROR_ACCESS_DENIED)), "5 (" + denied + ")");
    EXPECT_EQ(plain(Str::formatErrorOEM(ERROR_ACCESS_DENIED)), "5 (" + denied + ")");
    EXPECT_EQ(plain(Str::formatError(0x2FFFFFFF)), "805306367 ()");
    EXPECT_EQ(plain(Str::formatError(0xEFFFABCD)), "0x00000000EFFFABCD ()");
    EXPECT_EQ(plain(Str::errorText(0, 0, FORMAT_MESSAGE_FROM_STRING, t(" keeps %1 ").c_str())), "keeps %1");
}

TYPED_TEST(Formatting, TimeStampLeavesOutPartsWithoutASeparator) {
    std::tm time{};
    time.tm_year = 124;
    time.tm_mday = 31;
    time.tm_hour = 13;
    time.tm_min = 45;
    time.tm_sec = 7;
    EXPECT_EQ(plain(Str::timeStamp(&time, '-', '.', 0, 0)), "2024-01-31 13.45.07");
    EXPECT_EQ(plain(Str::timeStamp(&time, '-', 0, 0, 0)), "2024-01-31");
    EXPECT_EQ(plain(Str::timeStamp(&time, 0, ':', '.', 25)), "13:45:07.025");
    EXPECT_EQ(plain(Str::timeStamp(&time, 0, 0, 0, 0)), "");
    EXPECT_THAT(plain(Str::timeStamp('/', ':', ',')), testing::MatchesRegex("2.../../.. ..:..:..,..."));
}

TYPED_TEST(Formatting, TimeStampTakesNoMoreRoomThanItsText) {
    std::tm time{};
    time.tm_year = 124;
    const TypeParam separator = '-';
    for (const int parts : {1, 2, 3, 4, 5, 6, 7}) {
        const Str stamp =
            Str::timeStamp(&time, parts & 1 ? separator : 0, parts & 2 ? separator : 0, parts & 4 ? separator : 0, 0);
        EXPECT_EQ(stamp.capacity(), stamp.length()) << plain(stamp);
    }
}

TYPED_TEST(Formatting, HexDump) {
    EXPECT_EQ(plain(Str::hexDump("ABCDEFGHIJKL\x7F\x1F \xFF!", 17)),
              "0000  41 42 43 44 45 46 47 48:49 4a 4b 4c 7f 1f 20 ff  ABCDEFGHIJKL.. .\n"
              "0010  21                                               !\n");
    EXPECT_EQ(plain(Str::hexDump(nullptr, 0)), "");
}

TYPED_TEST(Formatting, ReadingNumbers) {
    const struct {
        std::string text;
        int asWritten, withoutOctal;
        bool isNum;
    } cases[] = {{"010", 8, 10, true},
                 {" -0010 ", -8, -10, true},
                 {"08", 0, 8, false},
                 {"0x1f", 31, 31, true},
                 {"0x1g", 1, 1, false},
                 {" \t42\r\n", 42, 42, true},
                 {"42abc", 42, 42, false},
                 {"-", 0, 0, false},
                 {"  ", 0, 0, true},
                 {"", 0, 0, true},
                 {"2147483648", INT_MAX, INT_MAX, true}};
    for (const auto& c : cases) {
        EXPECT_EQ(t(c.text).toInt(false), c.asWritten) << c.text;
        EXPECT_EQ(t(c.text).toInt(true), c.withoutOctal) << c.text;
        EXPECT_EQ(t(c.text).isNum(), c.isNum) << c.text;
    }
    EXPECT_EQ(t("0x80000000").toUInt(), 0x80000000u);
    EXPECT_EQ(t("-1").toUInt(), ULONG_MAX);
    EXPECT_EQ(t("-09000000000").toInt64(), -9'000'000'000);

    const Entries stripped = {{" +007 ", "+7"}, {"00", "0"}, {"0x1F", "0x1F"}, {"0 7", "0 7"}};
    for (const auto& [text, result] : stripped) EXPECT_EQ(plain(t(text).noOctal()), result);
    for (const char* text : {"TRUE", "Yes", "on", "1", "0x10"}) EXPECT_TRUE(t(text).toBool()) << text;
    for (const char* text : {"false", "off", "0", "", " true", "yesterday"}) EXPECT_FALSE(t(text).toBool()) << text;
}

}  // namespace
}  // namespace CORE
