#include <random>

#include "tests/common/bags/bag_fixtures.h"

namespace CORE::test {
namespace {

using enum PropertyBag::xmlOptimizeLevel;
constexpr PropertyBag::xmlOptimizeLevel kLevels[] = {xmlFull, xmlRawNames, xmlLight};

wstr xmlOf(const PropertyBag& bag, PropertyBag::xmlOptimizeLevel level) {
    wstr text;
    bag.flatten(text, level);
    return text;
}

std::string afterRoundTrip(const PropertyBag& bag, PropertyBag::xmlOptimizeLevel level) {
    PropertyBag loaded = bagOf(L"old=1");
    return loaded.load(xmlOf(bag, level), true, level) ? show(loaded) : "refused";
}

TEST(XmlForm, IsOneLineOfItems) {
    const std::string items = R"(<ITEM name="a">1</ITEM><ITEM name="b" type="BINARY">AQID</ITEM>)"
                              R"(<ITEM name="c" type="BAG"><ITEM name="d">x</ITEM></ITEM>)";
    const PropertyBag bag = exampleBag(L"1", L"x");
    EXPECT_EQ(utf8(bag.flatten(false)), items);
    EXPECT_EQ(utf8(bag.flatten(true)), "<PROPERTYBAG>" + items + "</PROPERTYBAG>");
    EXPECT_EQ(utf8(PropertyBag{}.flatten(true)), "");
    for (const auto level : kLevels) {
        wstr out = L"before";
        PropertyBag{}.flatten(out, level);
        bag.flatten(out, level);
        EXPECT_EQ(utf8(out), "before<PROPERTYBAG>" + items + "</PROPERTYBAG>");
    }
}

// Beyond NUL and "<", the exact levels escape what their reader would misread: an "&" that starts a reference, which
// it would unescape, a double quote that would end a name, and at the raw level the "<" of a closing item tag.
TEST(XmlForm, EachLevelEscapesNoMoreThanItMust) {
    PropertyBag bag;
    bag.add(L"<'&lt;", L"\0<>\"& &x; &amp; &#65; </ITEM></item>"sv);
    const auto item = [](const std::string& name, const std::string& value) {
        return "<PROPERTYBAG><ITEM name=\"" + name + "\">" + value + "</ITEM></PROPERTYBAG>";
    };
    EXPECT_EQ(utf8(xmlOf(bag, xmlFull)),
              item("&lt;&apos;&amp;lt;",
                   "&#x000000;&lt;&gt;&quot;&amp; &amp;x; &amp;amp; &amp;#65; &lt;/ITEM&gt;&lt;/item&gt;"));
    EXPECT_EQ(utf8(xmlOf(bag, xmlRawNames)),
              item("<'&lt;", "&#x000000;<>\"& &x; &amp;amp; &amp;#65; &lt;/ITEM></item>"));
    EXPECT_EQ(utf8(xmlOf(bag, xmlLight)),
              item("&lt;'&amp;lt;", "&#x000000;&lt;>\"& &x; &amp;amp; &amp;#65; &lt;/ITEM>&lt;/item>"));
}

TEST(XmlForm, AwkwardBagsSurviveAtEveryLevel) {
    for (const auto level : kLevels) {
        PropertyBag bag = awkwardBag();
        if (level != xmlRawNames) bag.add(L"\"n\0l\""sv, L"");
        EXPECT_EQ(afterRoundTrip(bag, level), show(bag));
        EXPECT_EQ(afterRoundTrip(PropertyBag{}, level), "");
    }
}

TEST(XmlForm, AnyJumbleOfMarkupSurvives) {
    constexpr std::wstring_view kPieces[] = {L"&", L"&#", L";", L"amp;", L"lt", L"x",      L"0",  L"65", L"1F600",
                                             L" ", L"-",  L"<", L"\0"sv, L"\"", L"/ITEM>", L"\1", L"\n"};
    std::mt19937 random{1};
    for (int round = 0; round < 5000; ++round) {
        wstr text;
        for (size_t pieces = 1 + random() % 6; pieces != 0; --pieces) text << kPieces[random() % std::size(kPieces)];
        for (const auto level : kLevels) {
            PropertyBag bag;
            bag.add(level == xmlRawNames ? wstr(L"n") : text, text);
            ASSERT_EQ(afterRoundTrip(bag, level), show(bag)) << "level " << level;
        }
    }
}

TEST(XmlForm, OnlyTheFullLevelIsTolerant) {
    const struct {
        const wchar_t* text;
        const char* expected;
        bool exactLevelsToo;
    } cases[] = {
        {L"<PROPERTYBAG/>", "", true},
        {L"<PROPERTYBAG version=1><ITEM/><ITEM name = 'a'/></PROPERTYBAG>", "a=", false},
        {L"<PROPERTYBAG version=1><ITEM/><ITEM name  ='a' /></PROPERTYBAG>", "a=", true},
        {L"<PROPERTYBAG><ITEM name='x' name='a' type='any'/></PROPERTYBAG>", "a={}", true},
        {L"<PROPERTYBAG><ITEM type='binary'name='a'>AQ</ITEM><ITEM name='b' type='BINARY'/></PROPERTYBAG>",
         "a=#01 b=", true},
        {L"<PROPERTYBAG><ITEM name='a'> x<y> </ITEM></PROPERTYBAG>", "a= x<y> ", true},
        {L"<PROPERTYBAG><ITEM Name='a'>1</ITEM></PROPERTYBAG>", "a=1", false},
        {L"<?xml?>\n<propertybag> <!-- <ITEM> --> <item\tname='a'>1</item>\r\n</propertybag> <!-- open", "a=1", false},
        {L" \t\r\n", "", false},
    };
    for (const auto& [text, expected, exactLevelsToo] : cases) {
        for (const auto level : kLevels) {
            PropertyBag bag;
            const bool accepted = level == xmlFull || exactLevelsToo;
            EXPECT_EQ(bag.load(text, true, level), accepted) << text;
            EXPECT_EQ(show(bag), accepted ? expected : "") << text;
        }
    }
}

TEST(XmlForm, ErrorsNameTheirPlaceAndEmptyTheBag) {
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L" x", "expected start of property bag, line=1, col=2"},
        {L"<PROPERTYBAG", "expected start of property bag, line=1, col=1"},
        {L"<PROPERTYBAG/>x", "un-expected data after property bag, line=1, col=15"},
        {L"<PROPERTYBAG></PROPERTYBAG><!--\n--> x", "un-expected data after property bag, line=2, col=5"},
        {L"<PROPERTYBAG>\n\n\tx", "expected end of property bag, line=3, col=5"},
        {L"<PROPERTYBAG><ITEM name='a'>1\n2\n3</ITEM>x", "expected end of property bag, line=2, col=1"},
        {L"<PROPERTYBAG>\n<ITEM name='a' type='b'>x", "expected end of sub bag, line=2, col=25"},
        {L"<PROPERTYBAG>\n<ITEMS", "expected start of item, line=2, col=6"},
        {L"<PROPERTYBAG>\n<ITEM name>", "expected equal sign after attribute name, line=2, col=7"},
        {L"<PROPERTYBAG>\n<ITEM ='a'>", "empty attribute name, line=2, col=8"},
        {L"<PROPERTYBAG>\n<ITEM name= a>", "expected start quote, line=2, col=13"},
        {L"<PROPERTYBAG>\n<ITEM name='a\">", "expected ending quote, line=2, col=13"},
        {L"<PROPERTYBAG>\n<ITEM name=''>", "attribute value is mandatory, line=2, col=13"},
        {L"<PROPERTYBAG>\n<ITEM nom='a'>",
         "unknown attribute name (may be missing equal sign or quote's), line=2, col=7"},
        {L"<PROPERTYBAG>\n<ITEM type='a'/>", "name attribute is mandatory, line=2, col=15"},
        {L"<PROPERTYBAG>\n<ITEM name='a'>1</ITEM", "expected end of item, line=2, col=16"},
    };
    LoggedLines log;
    for (const auto& [text, report] : cases) {
        PropertyBag bag = bagOf(L"old=1");
        EXPECT_FALSE(bag.load(text, true, xmlFull));
        EXPECT_FALSE(bag.load(text, false, xmlFull));
        EXPECT_EQ(log.take(), "WARN PropertyBag Parse failed: "s + report);
        EXPECT_EQ(show(bag), "");
    }
}

TEST(XmlForm, LoadsATextThatTheBagItselfHolds) {
    PropertyBag bag;
    bag.add(L"xml", exampleBag(L"1", L"x").flatten(true));
    EXPECT_TRUE(bag.load(bag.getPtr(L"xml"), false, xmlFull));
    EXPECT_EQ(show(bag), "a=1 b=#010203 c={d=x}");
}

TEST(GenericXml, ElementsBecomeItems) {
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"", ""},
        {L" <!-- c --> <?pi?> ", ""},
        {L"<r name='ignored'>text</r>", ""},
        {L"<r><a>1</a><b name='x'>2</b><c><d>3</d></c></r>", " a=1 x=2 c={d=3}"},
        {L"<r><a>x &amp;lt; y</a><a&amp;> &lt; </A&amp;></r>", " a=x &lt; y a&= < "},
        {L"<r><a/><b><!-- c --></b><c>1<?pi?>2</c></r>", " a="},
        {L"<r>text<c&amp; name='n'>text<d>1</d> <!-- c --> </c&amp;></r>", " c&amp;={d=1}"},
        {L"<r><a NAME=\"x\" name= 'y&gt;' name='' id='z'/><b name ='x'/><c/d/></r>", " y>= b= c/d="},
    };
    for (const auto& [text, added] : cases) {
        PropertyBag bag = bagOf(L"old=1");
        EXPECT_TRUE(bag.addFromXml(text, false)) << text;
        EXPECT_EQ(show(bag), "old=1"s + added);
    }
}

TEST(GenericXml, ErrorsNameTheirPlaceAndEmptyTheBag) {
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"<r><a>1</a>x</r>", "expected '<', line=1, col=13"},
        {L"<r><a>1</a>", "expected '<', line=1, col=12"},
        {L"\n\t<r", "Unexpected eof, line=2, col=7"},
        {L"<>", "Unexpected eof, line=1, col=2"},
        {L"<r>text", "Unexpected eof, line=1, col=8"},
        {L"<r<", "'<' not allowed in name, line=1, col=3"},
        {L"<r a>", "expected equal sign after attribute name, line=1, col=4"},
        {L"<r a=1>", "expected start quote, line=1, col=6"},
        {L"<r a='1>", "expected ending quote, line=1, col=7"},
        {L"<r><a>1>2</a></r>", "'>' not allowed in value, line=1, col=8"},
        {L"<r><a>1</b></r>", "Unexpected '</', line=1, col=8"},
        {L"<r><a>1</a ></r>", "Unexpected '</', line=1, col=8"},
        {L"<r></r> <s></s>", "expected eof, line=1, col=9"},
    };
    LoggedLines log;
    for (const auto& [text, report] : cases) {
        PropertyBag bag = bagOf(L"old=1");
        EXPECT_FALSE(bag.addFromXml(text, true));
        EXPECT_EQ(show(bag), "");
        EXPECT_FALSE(bag.addFromXml(text, false));
        EXPECT_EQ(log.take(), "WARN PropertyBag Parse failed: "s + report);
    }
}

}  // namespace
}  // namespace CORE::test
