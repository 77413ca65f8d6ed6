#include "tests/common/bags/bag_fixtures.h"

namespace CORE::test {
namespace {

PropertyBag records() {
    PropertyBag bag = bagOf(L"s=a text");
    for (const wchar_t* item : {L"k=A", L"k=b", L"j=1"}) bag.addBag(L"s", bagOf(item), false);
    bag.addBag(L"t", bagOf(L"k=A"), false);
    return bag;
}

TEST(BagSearch, FindsEverySubBagThatMeetsAllCriteria) {
    const std::pair<PropertyBag, std::string> cases[] = {
        {bagOf(L"K=a"), " S={k=A}"},
        {bagOf(L"k="), " S={j=1}"},
        {{}, " S={k=A} S={k=b} S={j=1}"},
        {bagOf(L"k=a", L"j=1"), ""},
    };
    for (const auto& [criteria, found] : cases) {
        PropertyBag out = bagOf(L"old=1");
        EXPECT_EQ(records().getBagsWithProperties(L"S", criteria, out), !found.empty());
        EXPECT_EQ(show(out), "old=1" + found);
    }

    PropertyBag bag = records();
    EXPECT_TRUE(bag.getBagsWithProperties(L"t", PropertyBag{}, bag));
    ASSERT_EQ(bag.size(), 6u);
    EXPECT_EQ(bag.getBag(5).props(), bag.getBag(4).props());
}

TEST(BagSearch, TheFirstMatchIsShared) {
    const PropertyBag bag = records();
    PropertyBag out = bagOf(L"k=B");
    EXPECT_FALSE(bag.getFirstBagWithProperties(L"missing", PropertyBag{}, out));
    EXPECT_TRUE(bag.getFirstBagWithProperties(L"s", out, out));
    EXPECT_EQ(out.props(), bag.getBag(2).props());
    EXPECT_FALSE(bag.getFirstBagWithProperties(L"s", bagOf(L"k=c"), out));
    EXPECT_EQ(show(out), "j=1");
}

TEST(Substitution, ReplacesEachReferenceOnce) {
    const PropertyBag bag = bagOf(L"root=C:", L"again=$(root)", L"=nameless", L"a$(b=odd");
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"path $(root)/x$(ROOT)", "path C:/xC:"},
        {L"$(again)", "$(root)"},
        {L"$()$ (x)", "nameless$ (x)"},
        {L"$(a$(b))", "odd)"},
        {L"$(root) $(root", "$(root) $(root"},
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(utf8(bag.getWithSubstitute(L"missing", text, true, nullptr, nullptr)), expected);
    }
}

TEST(Substitution, LooksInTheFirstPlaceThatIsNamed) {
    PropertyBag bag = bagOf(L"text=<$(k)>", L"k=self", L"broken=$(nowhere)");
    bag.addBag(L"sub", bagOf(L"k=sub"), false);
    const PropertyBag other = bagOf(L"k=other");
    const auto read = [&](const wchar_t* name, bool fromSelf, const wchar_t* subBag, const PropertyBag* source) {
        return utf8(bag.getWithSubstitute(name, nullptr, fromSelf, subBag, source));
    };
    EXPECT_EQ(read(L"text", true, L"sub", &other), "<self>");
    EXPECT_EQ(read(L"text", false, L"sub", &other), "<sub>");
    EXPECT_EQ(read(L"text", false, nullptr, &other), "<other>");
    EXPECT_EQ(read(L"text", false, nullptr, nullptr), "<$(k)>");

    EXPECT_EQ(thrownBy([&] { return read(L"gone", true, nullptr, nullptr); }),
              "PropertyBag: name 'gone' does not exist as string");
    EXPECT_EQ(thrownBy([&] { return read(L"broken", false, L"sub", nullptr); }),
              "PropertyBag: name 'nowhere' does not exist as string");
    EXPECT_EQ(thrownBy([&] { return read(L"text", false, L"k", nullptr); }),
              "PropertyBag: name 'k' does not exist as bag");
}

}  // namespace
}  // namespace CORE::test
