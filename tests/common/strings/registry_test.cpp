#include "libs/common/unique.h"
#include "tests/common/strings/both_widths.h"
#include "tests/support/registry_fixture.h"

namespace CORE {
namespace {

const std::wstring kKey = L"Software\\StringTest";
const std::wstring kPolicyKey = L"Software\\Policies\\StringTest";
const std::string kPath = "HKLM\\Software\\StringTest\\";

std::string utf16(std::string_view text) {
    const wstr wide = fromBytes<wchar_t>(text);
    return {reinterpret_cast<const char*>(wide.c_str()), wide.length() * sizeof(wchar_t)};
}

template <class T>
struct Registry : testing::Test {
    void SetUp() override { RegDeleteTreeW(HKEY_LOCAL_MACHINE, kKey.c_str()); }
    support::RegistryFixture values{kKey};
};
TYPED_TEST_SUITE(Registry, Widths);

TYPED_TEST(Registry, PathsNameHiveKeyAndValue) {
    const struct {
        std::string path;
        HKEY hive;
        std::string key, value;
    } cases[] = {{"hklm/A\\B/Name", HKEY_LOCAL_MACHINE, "A\\B", "Name"},
                 {"HKCU\\Name", HKEY_CURRENT_USER, "", "Name"},
                 {"HKCR\\A\\", HKEY_CLASSES_ROOT, "A", ""},
                 {"HKCC\\A\\B", HKEY_CURRENT_CONFIG, "A", "B"},
                 {"HKU\\A\\B", HKEY_USERS, "A", "B"},
                 {"HKEY_LOCAL_MACHINE\\A\\B", nullptr, "A", "B"},
                 {"HKLM", nullptr, "old", "old"}};
    for (const auto& c : cases) {
        Str key = t("old");
        Str value = key;
        EXPECT_EQ(Str::splitRegPath(t(c.path), key, value), c.hive) << c.path;
        EXPECT_EQ(plain(key), c.key);
        EXPECT_EQ(plain(value), c.value);
    }
}

TYPED_TEST(Registry, EveryTypeReadsAsTextAloneAndInAListing) {
    SetEnvironmentVariableW(L"RMX_WORD", L"word");
    const std::string large(20'000, 'x');
    const std::string bytes = sizeof(TypeParam) == 1 ? "a\0b"s : utf16("a\0b"s);
    const struct {
        std::string name;
        DWORD type;
        std::string data, text;
    } cases[] = {// More than a listing's first buffer holds: listed whole, and so are the values after it.
                 {"a large", REG_SZ, utf16(large + '\0'), large},
                 {"dword", REG_DWORD, "\xFF\xFF\xFF\xFF", "4294967295"},
                 {"short dword", REG_DWORD, "\1\1", "257"},
                 {"qword", REG_QWORD, std::string(8, '\xFF'), "-1"},
                 {"text", REG_SZ, utf16("%RMX_WORD%\0"s), "%RMX_WORD%"},
                 {"odd size", REG_SZ, utf16("abc") + '\0', "abc"},
                 {"no data", REG_SZ, "", ""},
                 {"expanded", REG_EXPAND_SZ, utf16("a %RMX_WORD%\0"s), "a word"},
                 {"list", REG_MULTI_SZ, utf16("a\0b\0\0"s), "a\0b\0\0"s},
                 {"binary", REG_BINARY, bytes, "a\0b"s}};
    Entries all;
    for (const auto& c : cases) {
        this->values.setRaw(fromBytes<wchar_t>(c.name).c_str(), c.type, c.data);
        Str s = t("old");
        EXPECT_EQ(s.readRegistry(t(kPath + c.name), c.type), c.type) << c.name;
        EXPECT_EQ(plain(s), c.text) << c.name;
        all[c.name] = c.text;
    }

    // Stored without its terminator by another writer, it keeps its last character. Cut from a longer text, because
    // the registry takes in a terminator that follows the data.
    UniqueKey key;
    ASSERT_EQ(RegOpenKeyExW(HKEY_LOCAL_MACHINE, kKey.c_str(), 0, KEY_ALL_ACCESS, key.put()), ERROR_SUCCESS);
    RegSetValueExW(key.get(), L"unterminated", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"abcd"), 6);
    all["unterminated"] = "abc";
    this->values.set(L"", L"default");
    this->values.set(L" padded ", L"1");
    all["padded"] = "1";
    this->values.set(std::wstring(9000, L'n'), L"long name");
    all[std::string(9000, 'n')] = "long name";
    EXPECT_EQ(plain(Str::enumRegistryValues(t("HKLM/Software/StringTest"))), all);
    EXPECT_EQ(plain(Str::readRegistry(t(kPath), nullptr)), "default");

    EXPECT_EQ(plain(Str::readRegistry(key.get(), t("absent"), t("fallback").c_str())), "fallback");
    EXPECT_EQ(plain(Str::readRegistry(key.get(), t("unterminated"), nullptr)), "abc");
}

TYPED_TEST(Registry, FailuresEmptyTheStringAndSetTheLastError) {
    this->values.set(L"text", L"1");
    const std::map<std::string, DWORD> cases = {{"HKLM", ERROR_PATH_NOT_FOUND},
                                                {kPath + "absent", ERROR_FILE_NOT_FOUND},
                                                {kPath + "absent\\value", ERROR_FILE_NOT_FOUND},
                                                {kPath + "text", ERROR_INVALID_DATA}};
    for (const auto& [path, error] : cases) {
        Str direct = t("old");
        Str viaPolicy = direct;
        EXPECT_EQ(direct.readRegistry(t(path), REG_DWORD), Str::kNoValue);
        EXPECT_EQ(GetLastError(), error) << path;
        SetLastError(0);
        EXPECT_EQ(viaPolicy.readRegistryPolicyOverride(t(path), REG_DWORD), Str::kNoValue);
        EXPECT_EQ(GetLastError(), error) << path;
        EXPECT_EQ(plain(direct + viaPolicy), "");
    }
    EXPECT_FALSE(t("1").writeRegistry(t("HKXX\\a\\b"), REG_SZ));
    EXPECT_EQ(GetLastError(), DWORD{ERROR_PATH_NOT_FOUND});
    EXPECT_TRUE(Str::enumRegistryKeys(t(kPath + "absent")).empty() && Str::enumRegistryValues(nullptr).empty());
}

TYPED_TEST(Registry, Writing) {
    const struct {
        std::string text;
        DWORD type;
        std::string data;
    } cases[] = {{"0x10", REG_DWORD, "\x10\0\0\0"s},
                 {"010", REG_DWORD, "\x0A\0\0\0"s},
                 {"-1", REG_QWORD, std::string(8, '\xFF')},
                 {"ab", REG_SZ, utf16("ab\0"s)},
                 {"%a%", REG_EXPAND_SZ, utf16("%a%\0"s)},
                 {"a\0b\0"s, REG_MULTI_SZ, utf16("a\0b\0\0"s)},
                 {"a\0b"s, REG_BINARY, sizeof(TypeParam) == 1 ? "a\0b\0"s : utf16("a\0b\0"s)}};
    for (const auto& c : cases) {
        ASSERT_TRUE(t(c.text).writeRegistry(t(kPath + "new\\deep\\value"), c.type));
        const auto stored = this->values.get(L"new\\deep\\value").value();
        EXPECT_EQ(stored.type, c.type);
        EXPECT_EQ(stored.bytes, c.data);
    }

    EXPECT_TRUE(t(kPath + " only \\value").writeRegistry(false));
    EXPECT_FALSE(this->values.get(L" only \\value"));
    EXPECT_THAT(plain(Str::enumRegistryKeys(t(kPath))), testing::UnorderedElementsAre("new", "only"));
}

TYPED_TEST(Registry, PolicyComesFirstAndTheUserBeforeTheMachine) {
    support::RegistryFixture places[] = {
        support::RegistryFixture{kPolicyKey, HKEY_CURRENT_USER}, support::RegistryFixture{kPolicyKey},
        support::RegistryFixture{kKey, HKEY_CURRENT_USER}, support::RegistryFixture{kKey}};
    const auto read = [](const std::string& hive) {
        return plain(Str::readRegistryPolicyOverride(t(hive + "\\Software\\StringTest\\v"), t("none").c_str()));
    };
    EXPECT_EQ(read("HKCU"), "none");
    for (const DWORD rank : {3, 2, 1, 0}) {
        places[rank].setDword(L"v", rank);
        EXPECT_EQ(read("HKCU"), std::to_string(rank));
        EXPECT_EQ(read("HKLM"), rank < 2 ? "1" : "3");
    }
}

TYPED_TEST(Registry, ThirtyTwoBitViewIsAKeyApart) {
    const Str path = t(kPath + "view\\value");
    ASSERT_TRUE(t("32").writeRegistry(path, REG_SZ, true));
    EXPECT_TRUE(support::RegistryFixture{L"Software\\Wow6432Node\\StringTest"}.get(L"view\\value"));
    EXPECT_EQ(plain(Str::readRegistry(path, nullptr, false)), "");
    EXPECT_EQ(plain(Str::readRegistry(path, nullptr, true)), "32");
    EXPECT_EQ(plain(Str::readRegistryPolicyOverride(path, nullptr, true)), "32");
    EXPECT_EQ(plain(Str::enumRegistryKeys(t(kPath), true)), Texts{"view"});
    EXPECT_EQ(plain(Str::enumRegistryValues(t(kPath + "view"), true)), (Entries{{"value", "32"}}));
}

}  // namespace
}  // namespace CORE
