// The JSON form, the two listings, and loading from the registry.
#include "tests/common/bags/bag_fixtures.h"
#include "tests/support/registry_fixture.h"

namespace CORE::test {
namespace {

TEST(JsonForm, WritesWithoutEscaping) {
    EXPECT_EQ(utf8(PropertyBag{}.flattenForJson()), "{ }");
    EXPECT_EQ(utf8(exampleBag(L"1", L"x").flattenForJson()), R"({ "a":"1", "b": BINARY, "c": { "d":"x" } })");

    PropertyBag bag;
    bag.add(L"n\0cut"sv, L"\"\\{\0cut"sv);
    EXPECT_EQ(utf8(bag.flattenForJson()), R"({ "n":""\{" })");
}

TEST(JsonForm, ReadsQuotedPairsAndBraces) {
    const std::pair<const wchar_t*, const char*> cases[] = {
        {L"", ""},
        {L"{ }", ""},
        {LR"({ "a":"1", "a":"", "c": { "d":"x" }, "e":"{BINARY" })", "a=1 a= c={d=x} e={BINARY"},
        {LR"({ "a": { }, "b":"1" })", "a={} b=1"},
        // What the writer makes of an empty sub-bag at the end of a bag.
        {LR"({ "a": { } })", "a={}"},
        {LR"({ "a":"1", "b": { "c": { } } })", "a=1 b={c={}}"},
        {LR"(x"a" -> "1""b"{"c":"2"} rest)", "a=1 b={c=2}"},
        {LR"({ "a":"1", "b": BINARY, "c": { "d":"x" } })", "a=1 b=c d=x"},
        {LR"({ "a":"1", "b": BINARY })", "refused"},
        {LR"({ "a": BINARY, "b": { } })", "a=b"},
        {LR"({ "a":"1", "b)", "refused"},
        {LR"({ "a":"1)", "refused"},
        {LR"({ "a": { "b":"1" )", "refused"},
        {LR"({ "a": { "b" } })", "refused"},
        {LR"("a":"1")", "refused"},
    };
    for (const auto& [text, expected] : cases) {
        PropertyBag bag = bagOf(L"old=1");
        const bool loaded = bag.loadFromJson(text);
        EXPECT_EQ((loaded ? "" : "refused") + show(bag), expected) << text;
    }
}

TEST(DisplayForms, IndentEachLevelByThreeSpaces) {
    PropertyBag inner = bagOf(L"c<=x&");
    inner.addBag(L"hollow", PropertyBag{}, false);
    inner.addBag(L"deep", bagOf(L"e=1"), false);
    PropertyBag bag;
    bag.add(L"a", L"<\0"sv);
    bag.addBag(L"b", inner, false);
    bag.addBinary(L"d", L">", 2);

    EXPECT_EQ(utf8(bag.flattenForDisplay(L"\r\n")),
              "   a = \"< \"\r\n"
              "   b = \r\n"
              "      c< = \"x&\"\r\n"
              "      hollow = \r\n"
              "      deep = \r\n"
              "         e = \"1\"\r\n"
              "   d = <BINARY>\r\n");
    EXPECT_EQ(utf8(bag.flattenForDisplayXML(L"\n")),
              "<a>&lt;&#x000000;</a>\n"
              "<b>\n"
              "   <c&lt;>x&amp;</c&lt;>\n"
              "   <hollow>\n"
              "   </hollow>\n"
              "   <deep>\n"
              "      <e>1</e>\n"
              "   </deep>\n"
              "</b>\n"
              "<d>&gt;</d>\n");
    EXPECT_EQ(utf8(PropertyBag{}.flattenForDisplay(L"\n")), "");
    EXPECT_EQ(utf8(PropertyBag{}.flattenForDisplayXML(L"\n")), "");
}

TEST(RegistryLoading, ValuesComeFirstAndSubKeysMayBeRenamed) {
    support::RegistryFixture registry{L"Software\\BagTest"};
    registry.setDword(L"b", 5);
    registry.set(L"a", L"1");
    registry.setRaw(L"c", REG_BINARY, "h\0i\0"sv);
    registry.set(L"X\\Inner\\k", L"x");
    registry.set(L"Y\\k", L"y");
    const auto loaded = [](const wchar_t* path) {
        PropertyBag bag = bagOf(L"old=1");
        bag.loadFromRegistry(path);
        return show(bag);
    };
    const wchar_t* key = L"HKLM\\Software\\BagTest";

    EXPECT_EQ(loaded(L"HKLM\\Software\\BagTest\\Missing"), "old=1");
    registry.set(L"loadFromRegistry_RenameSubKeys", L"");
    EXPECT_EQ(loaded(key), "old=1 a=1 b=5 c=hi X={Inner={k=x}} Y={k=y}");
    registry.remove(L"loadFromRegistry_RenameSubKeys");
    registry.set(L"LOADFROMREGISTRY_RENAMESUBKEYS", L"Entry");
    EXPECT_EQ(loaded(key), "old=1 a=1 b=5 c=hi Entry={Inner={k=x}} Entry={k=y}");
}

TEST(RegistryLoading, StopsAtTheDepthLimit) {
    std::wstring path;
    for (size_t level = 0; level < kTooDeep; ++level) path += L"n\\";
    support::RegistryFixture registry{L"Software\\DeepBagTest"};
    registry.set(path + L"leaf", L"1");

    LoggedLines log;
    PropertyBag bag;
    bag.loadFromRegistry(L"HKLM\\Software\\DeepBagTest\\n");
    EXPECT_TRUE(bag == nestedBag(PropertyBag::kMaxDepth));
    EXPECT_EQ(log.take(), "");
    bag.loadFromRegistry(L"HKLM\\Software\\DeepBagTest");
    EXPECT_EQ(log.take(), "WARN PropertyBag: keys nested too deeply below HKLM\\Software\\DeepBagTest");
    EXPECT_NO_THROW(flatten(bag));
}

}  // namespace
}  // namespace CORE::test
