#include <relaymesh/ref.h>

#include "tests/common/bags/bag_fixtures.h"

namespace CORE::test {
namespace {

TEST(ItemAccess, TheFirstItemOfANameWinsWhateverItsCase) {
    PropertyBag bag = bagOf(L"name=1", L"NAME=2", L"\u00E9t\u00E9=3", L"a@=4", L"=5");
    bag.add(L"n\0"sv, L"6");
    EXPECT_STREQ(bag.getPtr(L"NaMe"), L"1");
    EXPECT_STREQ(bag.getPtr(L"\u00C9T\u00C9"), L"3");
    EXPECT_STREQ(bag.getPtr(L""), L"5");
    for (const wchar_t* other : {L"nam", L"name ", L"name\1", L"ete", L"a`", L"n", L"n\1"}) {
        EXPECT_FALSE(bag.contains(other)) << other;
    }
    EXPECT_EQ(utf8(bag.getName(5)), "n\0"s);
}

TEST(ItemAccess, SettingReplacesInPlaceOrAppends) {
    PropertyBag bag = exampleBag(L"1", L"x");
    const PropertyBag inner = bag.getBag(L"c");
    bag.add(L"a", L"second");
    bag.setBag(L"A", inner, true);
    bag.set(L"B", L"text");
    bag.setBinary(L"C", "\xFF", 1);
    bag.setBag(L"shared", inner, false);
    bag.setFirst(L"front", L"0");
    bag.setFirst(L"b", L"stays");
    bag.set(L"null", nullptr);
    bag.getBag(L"shared").add(L"e", L"y");
    EXPECT_EQ(show(bag), "front=0 a={d=x} b=stays c=#ff a=second shared={d=x e=y} null=");
    EXPECT_EQ(show(inner), "d=x e=y");
}

TEST(ItemAccess, ConsumingMovesTheBuffer) {
    PropertyBag bag;
    wstr value = L"first";
    const wchar_t* buffer = value.c_str();
    bag.setConsume(L"x", &value);
    EXPECT_EQ(bag.getPtr(L"x"), buffer);
    EXPECT_TRUE(value.empty());

    value = L"second";
    bag.setConsume(L"x", &value);
    bag.addConsume(L"x", &value);
    EXPECT_EQ(show(bag), "x=second x=first");
    EXPECT_TRUE(value.empty());
}

TEST(ItemAccess, ArgumentsMayPointIntoTheBag) {
    PropertyBag bag = exampleBag(L"abcdef", L"inner");
    bag.set(L"a", bag.getPtr(L"a") + 2);
    bag.addBag(L"copy", bag, true);
    const wchar_t* inner = bag.getBag(L"c").getPtr(L"d");
    bag.set(L"c", inner);
    bag.setBinary(L"b", bag.getBinary(L"b").data() + 1, 2);
    EXPECT_EQ(show(bag), "a=cdef b=#0203 c=inner copy={a=cdef b=#010203 c={d=inner}}");

    bag = bagOf(L"x=1", L"y=2", L"x=3", L"x=4");
    bag.remove(bag.getNamePtr(0), true);
    EXPECT_EQ(show(bag), "y=2");
    bag.setError(7, bag.getPtr(L"y"));
    EXPECT_EQ(show(bag), "ErrorCode=7 ErrorText=2");
    bag.setError(bag.getPtr(L"ErrorText"));
    EXPECT_EQ(show(bag), "ErrorText=2");
}

TEST(ItemAccess, NumbersAndTruthValuesAreText) {
    PropertyBag bag = bagOf(L"padded=010", L"hex=0x10", L"word=Yes");
    bag.addInt(L"i", INT_MIN);
    bag.addInt64(L"l", INT64_MIN);
    bag.addBool(L"t", true);
    EXPECT_EQ(bag.getInt(L"i"), INT_MIN);
    EXPECT_EQ(bag.getInt64(L"l"), INT64_MIN);
    EXPECT_EQ(bag.getInt(L"padded", 0), 10);
    EXPECT_EQ(bag.getInt64(L"padded", 0), 10);
    EXPECT_EQ(bag.getInt(L"hex"), 16);
    EXPECT_TRUE(bag.getBool(L"word"));
    EXPECT_STREQ(bag.getPtr(L"t"), L"true");

    bag.setInt(L"i", -1);
    bag.setInt64(L"l", INT64_MAX);
    bag.setBool(L"t", false);
    bag.addBag(L"bag", PropertyBag{}, false);
    for (const wchar_t* name : {L"padded", L"hex", L"i", L"l", L"bag", L"new"}) bag.incInt64(name);
    EXPECT_EQ(show(bag), "padded=9 hex=17 word=Yes i=0 l=-9223372036854775808 t=false bag={} new=1");
}

TEST(ItemAccess, AMissingValueGivesTheFallbackOrThrows) {
    PropertyBag bag = exampleBag(L"1", L"x");
    bag.add(L"c", L"hidden by the sub-bag");
    for (const wchar_t* name : {L"c", L"missing"}) {
        EXPECT_EQ(utf8(bag.get(name, L"fallback")), "fallback");
        EXPECT_EQ(utf8(bag.get(name, nullptr)), "");
        EXPECT_EQ(bag.getPtr(name), nullptr);
        EXPECT_EQ(bag.getInt(name, 7), 7);
        EXPECT_EQ(bag.getInt64(name, 8), 8);
        EXPECT_TRUE(bag.getBool(name, true));
        const std::string complaint = "PropertyBag: name '" + utf8(name) + "' does not exist as string";
        EXPECT_EQ(thrownBy([&] { return bag.get(name); }), complaint);
        EXPECT_EQ(thrownBy([&] { return bag.getInt(name); }), complaint);
        EXPECT_EQ(thrownBy([&] { return bag.getBool(name); }), complaint);
    }
    EXPECT_EQ(thrownBy([&] { return bag.getBagPtr(L"a"); }), "PropertyBag: name 'a' does not exist as bag");

    bag.getBag(L"missing").add(L"lost", L"");
    EXPECT_FALSE(bag.contains(L"missing"));
}

TEST(ItemAccess, ABadIndexThrows) {
    PropertyBag bag = exampleBag(L"1", L"x");
    const char* outOfRange = "PropertyBag: index is out of range";
    EXPECT_EQ(thrownBy([&] { return bag.get(3); }), outOfRange);
    EXPECT_EQ(thrownBy([&] { return bag.getNamePtr(3); }), outOfRange);
    EXPECT_EQ(thrownBy([&] { return bag.isBag(3); }), outOfRange);
    EXPECT_EQ(thrownBy([&] { return bag.getBag(3); }), outOfRange);
    EXPECT_EQ(thrownBy([&] { bag.remove(3); }), outOfRange);
    EXPECT_EQ(thrownBy([&] { return bag.getPtr(2); }), "PropertyBag: index is not a string");
    for (const size_t index : {1, 3}) {
        EXPECT_EQ(thrownBy([&] { return bag.getBagPtr(index); }), "PropertyBag: index is out of range or not a bag");
    }
    EXPECT_EQ(bag.getBag(1).size(), 0u);
}

TEST(ItemAccess, ATextHasBytesByNameButNotByIndex) {
    PropertyBag bag = exampleBag(L"abc", L"x");
    bag.addBinary(L"none", "", 0);
    const auto bytesOf = [&](auto key) {
        void* data = &data;
        size_t size = 99;
        bag.getBinary(key, &data, &size);
        EXPECT_EQ(data == nullptr, size == 0);
        return size == 0 ? ""s : std::string(static_cast<const char*>(data), size);
    };
    EXPECT_EQ(bytesOf(L"a"), "a\0b\0c\0\0\0"s);
    EXPECT_EQ(bytesOf(size_t{0}), "");
    EXPECT_EQ(bytesOf(L"b"), "\1\2\3");
    EXPECT_EQ(bytesOf(size_t{1}), "\1\2\3");
    EXPECT_EQ(bytesOf(L"c"), "");
    EXPECT_EQ(bytesOf(L"missing"), "");
    EXPECT_EQ(bytesOf(L"none"), "\0\0"s);
    EXPECT_TRUE(bag.isBinary(L"b"));
    EXPECT_FALSE(bag.isBinary(L"none"));
}

TEST(ItemAccess, WalksPassOverItemsOfTheOtherKind) {
    PropertyBag bag;
    bag.addBag(L"x", bagOf(L"k=1"), false);
    bag.add(L"X", L"one");
    bag.add(L"y", L"other");
    bag.addBag(L"x", bagOf(L"k=2"), false);
    bag.add(L"x", L"two");

    wstr value;
    EXPECT_EQ(bag.getNext(L"x", value, 0), 2u);
    EXPECT_EQ(utf8(value), "one");
    EXPECT_EQ(bag.getNext(L"x", value, 2), 5u);
    EXPECT_EQ(bag.getNext(L"x", value, 5), 0u);
    EXPECT_EQ(utf8(value), "two");

    PropertyBag found;
    EXPECT_EQ(bag.getNextBag(L"x", found, 0), 1u);
    EXPECT_EQ(found.props(), bag.getBag(size_t{0}).props());
    PropertyBag* handle = nullptr;
    EXPECT_EQ(bag.getNextBagPtr(L"x", &handle, 4), 0u);
    ASSERT_EQ(bag.getNextBagPtr(L"x", &handle, 1), 4u);
    EXPECT_EQ(show(*Ref<PropertyBag>::adopt(handle)), "k=2");
}

TEST(ItemAccess, RemovingKeepsTheOrderOfTheRest) {
    PropertyBag bag = bagOf(L"x=1", L"a=2", L"X=3", L"b=4", L"x=5", L"c=6");
    bag.remove(L"missing", true);
    bag.remove(L"x", false);
    EXPECT_EQ(show(bag), "a=2 X=3 b=4 x=5 c=6");
    bag.remove(L"x", true);
    bag.remove(1);
    EXPECT_EQ(show(bag), "a=2 c=6");
}

TEST(ErrorConvention, SettingReplacesEverything) {
    PropertyBag bag = bagOf(L"old=1");
    bag.setError(5, L"  text\r\n");
    EXPECT_EQ(show(bag), "ErrorCode=5 ErrorText=text");
    bag.setError(5, L" \t");
    EXPECT_EQ(show(bag), "ErrorCode=5 ErrorText=" + utf8(wstr::errorText(5)));
    bag.setError(0xE0001234, nullptr);
    EXPECT_EQ(show(bag), "ErrorCode=-536866252");
    bag.setError(L" as it is ");
    EXPECT_EQ(show(bag), "ErrorText= as it is ");
}

TEST(ErrorConvention, ReadingCombinesCodeAndText) {
    const struct {
        PropertyBag bag;
        unsigned long code;
        const char* text;
        const char* formatted;
    } cases[] = {
        {{}, 0, "fallback", "Unspecified error"},
        {bagOf(L"ErrorCode=0", L"ErrorText="), 0, "fallback", "Unspecified error"},
        {bagOf(L"ErrorText=bad"), 0xFFFFFFFF, "bad", "bad"},
        {bagOf(L"ErrorCode=010", L"ErrorText=bad"), 10, "bad", "bad - ErrorCode = 10 (0x000000000000000A)"},
        {bagOf(L"ErrorCode=-536866252"), 0xE0001234, "ErrorCode 3758101044 (0xe0001234)",
         "ErrorCode = 3758101044 (0x00000000E0001234)"},
    };
    for (const auto& [bag, code, text, formatted] : cases) {
        EXPECT_EQ(bag.getError(), code);
        EXPECT_EQ(utf8(bag.getErrorText(L"fallback")), text);
        EXPECT_EQ(utf8(bag.formatError()), formatted);
    }
}

}  // namespace
}  // namespace CORE::test
