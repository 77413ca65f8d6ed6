// A process reads its default table when it starts and looks for its libraries once, so each case has a host of its
// own.
#include <gmock/gmock.h>

#include "tests/support/child_process.h"
#include "tests/support/files.h"
#include "tests/support/framework.h"
#include "tests/support/log_capture.h"
#include "tests/support/print_strings.h"

/// The body runs in a new process called NAME.exe, beside the `Files` given.
#define HOST_TEST(name, ...)                        \
    void name();                                    \
    TEST_ROLE(name) {                               \
        name();                                     \
        return testing::Test::HasFailure() ? 1 : 0; \
    }                                               \
    TEST(Translation, name) {                       \
        runHost(#name, Files{__VA_ARGS__});         \
    }                                               \
    void name()

namespace CORE {
namespace {

using support::ask;
using support::bagOf;

/// What follows the host's name in a file's name, and the file's content.
using Files = std::vector<std::pair<std::wstring, std::string>>;

constexpr unsigned kTranslateResource = 7;
constexpr unsigned kLocaleName = 1, kGreeting = 2, kOnlyInEnglish = 3;
constexpr LANGID kEnglish = 0x409, kGerman = 0x407, kSwiss = 0x807, kAustrian = 0xC07, kFrench = 0x40C;

std::string library(const std::wstring& language) {
    return support::readFile(support::besideProgram(L"language_" + language + L".dll"));
}

std::string table(const std::string& items) {
    return "<PROPERTYBAG>" + items + "</PROPERTYBAG>";
}

std::string utf16(const std::string& text) {
    const std::wstring wide = L"\xFEFF" + support::widen(text);
    return {reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(wchar_t)};
}

std::wstring withoutExtension(const std::wstring& path) {
    return path.substr(0, path.rfind(L'.'));
}

void runHost(const std::string& name, const Files& files) {
    const std::wstring program = support::widen(name) + L".exe";
    const std::wstring stem = withoutExtension(support::copyOfProgram(program));
    for (const auto& [suffix, content] : files) support::writeFile(stem + suffix, content);

    auto host = support::ChildProcess::roleAs(program, name);
    std::string failures;
    while (const auto line = host.readLine()) failures += *line + '\n';
    EXPECT_EQ(host.wait(), 0u) << failures;
}

wstr translate(const wchar_t* text, LANGID language = 0) {
    return Relaymesh::Translate(text, language);
}

const std::string kRules = "\xEF\xBB\xBF" + table(R"xml(
    <ITEM name="Hello (.*)">Bonjour \1</ITEM>
    <ITEM name="(unclosed">never</ITEM>
    <ITEM name="Bye">Salut</ITEM>
    <ITEM name="Twice (.*)">\1 \1</ITEM>
    <ITEM name="Twice">the next rule</ITEM>
    <ITEM name="Uncounted (.*)">\\1 \\1</ITEM>
    <ITEM name="^Tab\t">a\tb\r\n\\\\\&amp;&amp;</ITEM>
    <ITEM name="Blank"></ITEM>
    <ITEM name="Coffee">Café</ITEM>)xml");

HOST_TEST(AppliesTheRulesOfTheDefaultFile, {L"_translate.txt", kRules}) {
    support::LogCapture log;
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"Hello world", L"Bonjour world"},
        {L"Say Hello world", L"Say Hello world"},
        {L"hello world", L"hello world"},
        {L"Bye for now", L"Salut"},
        {L"Twice x", L"the next rule"},
        {L"Uncounted x", L"x x"},
        {L"Tab\t", L"a\tb\r\n\\&Tab\t"},
        {L"Blank line", L"Blank line"},
        {L"Coffee", L"Café"},
        {L"__NO_TRANSLATE__Hello world", L"Hello world"},
        {L"", L""},
    };
    for (const auto& [text, expected] : cases) EXPECT_STREQ(translate(text), expected) << text;

    SysMessage(kDebug, L"Hello %s", L"debug");
    SysMessage(kInfo, L"Hello %s", L"info");
    EXPECT_TRUE(log.has(L"Hello debug"));
    EXPECT_TRUE(log.has(L"Bonjour info"));
}

HOST_TEST(ResetReadsTheDefaultFileAgain, {L"_translate.txt", utf16(table(R"(<ITEM name="a">first</ITEM>)"))}) {
    const support::RunningFramework framework;
    support::LogCapture log;
    const auto afterWriting = [](const std::string& content) {
        support::writeFile(withoutExtension(support::programPath()) + L"_translate.txt", content);
        EXPECT_EQ(ask(L"System", L"ResetTranslator").result, respType::Ok);
        return translate(L"a");
    };
    EXPECT_EQ(translate(L"a"), L"first");
    EXPECT_EQ(afterWriting(table(R"(<ITEM name="a">second</ITEM><ITEM name="(b">x</ITEM>)")), L"second");
    EXPECT_TRUE(log.has(L"language 0x0 contained incorrect regular expression = ^(b", kTrace));
    EXPECT_TRUE(log.has(L"Load of default language, 1 strings", kTrace));
    EXPECT_EQ(afterWriting("<PROPERTYBAG><ITEM"), L"a");
    EXPECT_TRUE(log.has(L"Invalide translate text data for language 0x0"));
    EXPECT_EQ(afterWriting(table(R"(<ITEM name="a">third</ITEM><b><c>nested</c></b>)")), L"a");
    EXPECT_TRUE(log.has(L"Exception loading default translate table"));
}

HOST_TEST(LibrariesBringStringsAndTables, {L"_409.dll", library(L"english")}, {L"_407.dll", library(L"german")},
          {L"_807.dll", library(L"swiss")}, {L"_40c.dll", library(L"french")}, {L"_411.dll", "no library"},
          {L"_translate.txt", table(R"(<ITEM name="Erreur">Erreur!</ITEM>)")}) {
    ASSERT_TRUE(Relaymesh::InitResourceDll(kTranslateResource, nullptr, nullptr, kGerman));
    EXPECT_TRUE(Relaymesh::InitResourceDll(0, L"C:\\nowhere", L"other", kFrench)) << "and changes nothing";
    const HINSTANCE german = Relaymesh::GetResourceInstance();
    EXPECT_EQ(Relaymesh::GetResourceLanguageName(), L"de");
    EXPECT_EQ(Relaymesh::GetResourceString(kGreeting), L"Guten Morgen");
    EXPECT_EQ(Relaymesh::GetResourceString(kOnlyInEnglish), L"Only in English");
    EXPECT_EQ(Relaymesh::GetResourceString(99), L"");
    EXPECT_EQ(translate(L"Error"), L"Fehler");

    EXPECT_EQ(translate(L"Error", kFrench), L"Error") << "translating loads nothing";
    EXPECT_NE(Relaymesh::LoadResourceLanguage(kFrench), nullptr);
    EXPECT_EQ(translate(L"Error", kFrench), L"Erreur!") << "the default table comes last";
    EXPECT_EQ(Relaymesh::GetResourceLanguage(), kGerman);

    EXPECT_NE(Relaymesh::SetResourceInstance(kSwiss), german);
    EXPECT_EQ(Relaymesh::GetResourceString(kGreeting), L"Gruezi");
    EXPECT_EQ(translate(L"Error"), L"Error") << "its table is malformed";
    EXPECT_EQ(Relaymesh::SetResourceInstance(kAustrian), german);
    EXPECT_EQ(translate(L"Error"), L"Fehler");

    for (const LANGID missing : {0x411, 0x412, 0}) EXPECT_EQ(Relaymesh::SetResourceInstance(missing), nullptr);
    EXPECT_EQ(Relaymesh::GetResourceLanguage(), kAustrian);

    const std::pair<const wchar_t*, LANGID> byName[] = {
        {L"DE-ch", kSwiss}, {L"de-LU", kGerman}, {L"fr_CA", kFrench}, {L"de", kFrench}, {L"it-IT", kFrench}};
    for (const auto& [name, selected] : byName) {
        Relaymesh::SetResourceInstance(name, kLocaleName);
        EXPECT_EQ(Relaymesh::GetResourceLanguage(), selected) << name;
    }
}

HOST_TEST(ARequestIsAnsweredInItsLanguage, {L"_407.dll", library(L"german")}, {L"_40C.dll", library(L"french")}) {
    ASSERT_TRUE(Relaymesh::InitResourceDll(kTranslateResource, nullptr, nullptr, kFrench));
    const support::RunningFramework framework;
    support::addWorker(L"Failing", [](support::Call& call) {
        call.response.setError(Relaymesh::Translate(L"Error", &call.item));
        return false;
    });
    EXPECT_EQ(ask(L"Failing").bag.getErrorText(), L"Erreur");

    EXPECT_EQ(ask(L"System", L"SetLangId").bag.getErrorText(), L"Missing LangId property");
    EXPECT_EQ(ask(L"System", L"SetLangId", bagOf({{L"LangId", L"0x411"}})).result, respType::Error);
    EXPECT_EQ(ask(L"System", L"SetLangId", bagOf({{L"LangId", L"0xC07"}})).result, respType::Ok);
    EXPECT_EQ(ask(L"Failing").bag.getErrorText(), L"Fehler");
    EXPECT_EQ(ask(L"Failing", L"", bagOf({{L"LanguageId", L"0x40C"}})).bag.getErrorText(), L"Erreur");
}

HOST_TEST(WithoutAChoiceEnglishWinsOverTheLowestLanguage, {L"_407.dll", library(L"german")},
          {L"_409.dll", library(L"english")}, {L"_404.dll", library(L"french")}) {
    EXPECT_EQ(Relaymesh::GetResourceLanguage() & 0x3FF, LANG_ENGLISH);
    Relaymesh::SetResourceInstance(kGerman);
    EXPECT_EQ(translate(L"Error"), L"Error") << "a search that the host did not start takes no tables";

    Relaymesh::SetResourceInstance(0x1004);
    EXPECT_EQ(Relaymesh::GetResourceLanguageName(), L"cn");
    for (const LANGID hongKongOrMacao : {0x0C04, 0x1404}) {
        Relaymesh::SetResourceInstance(hongKongOrMacao);
        EXPECT_EQ(Relaymesh::GetResourceLanguage(), kEnglish);
    }
}

HOST_TEST(OnlyAHexadecimalEndingMakesALibrary, {L"_0x407.dll", library(L"german")}, {L"_fr-FR.dll", library(L"french")},
          {L".dll", library(L"english")}, {L"_.dll", library(L"english")}, {L"_de.dll", library(L"swiss")},
          {L"_40c.dll", library(L"french")}) {
    CreateDirectoryW((withoutExtension(support::programPath()) + L"_1.dll").c_str(), nullptr);
    EXPECT_EQ(Relaymesh::GetResourceLanguage(), 0xDE) << "the lowest, for want of any other choice";
    EXPECT_EQ(Relaymesh::SetResourceInstance(kGerman), nullptr);
}

HOST_TEST(AChoiceByNameIsTheFirstUseThatLooksForLibraries, {L"_407.dll", library(L"german")},
          {L"_40C.dll", library(L"french")}) {
    EXPECT_NE(Relaymesh::SetResourceInstance(L"fr-BE", kLocaleName), nullptr);
    EXPECT_EQ(Relaymesh::GetResourceLanguage(), kFrench);
}

HOST_TEST(AHostMayHaveNoLibrary) {
    EXPECT_FALSE(Relaymesh::InitResourceDll(kTranslateResource));
    EXPECT_EQ(Relaymesh::GetResourceInstance(), nullptr);
    EXPECT_EQ(Relaymesh::GetResourceLanguageName(), L"en");
    EXPECT_EQ(Relaymesh::GetResourceString(kGreeting), L"");
}

}  // namespace
}  // namespace CORE
