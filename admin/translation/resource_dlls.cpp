#include "admin/translation/resource_dlls.h"

#include <relaymesh/log.h>

#include <algorithm>
#include <cwchar>

#include "admin/translation/translator_tables.h"
#include "libs/common/folder_listing.h"
#include "libs/common/modules.h"
#include "libs/common/runtime/fault_guard.h"

namespace CORE {

constinit ProcessWide<resourceDlls> g_resourceDlls;

namespace {

constexpr LANGID kEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);
constexpr LANGID kHongKong = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_HONGKONG);
constexpr LANGID kMacao = MAKELANGID(LANG_CHINESE, SUBLANG_CHINESE_MACAU);

constexpr int kMaxStringLength = 4096;

/// 0x407 for "host_407.dll"; nothing for a name that does not end in an underscore and hexadecimal digits.
std::optional<LANGID> languageInName(const wchar_t* fileName) {
    const wstr stem = wstr::dropSuffix(fileName);
    const size_t underscore = stem.findr(L'_');
    if (underscore == wstr::npos) return std::nullopt;
    const wstr number = wstr{L"0x"} + stem.substr(underscore + 1);
    if (!number.isNum()) return std::nullopt;
    return LOWORD(number.toUInt());
}

std::map<LANGID, wstr> findLibraries(const wstr& directory, const wstr& baseName) {
    std::map<LANGID, wstr> paths;
    for (const wstr& file : filesMatching(directory, baseName + L"*.dll")) {
        if (const std::optional<LANGID> language = languageInName(file)) paths[*language] = directory + L"\\" + file;
    }
    return paths;
}

/// A null `library` is the host program.
wstr loadString(HMODULE library, unsigned id) {
    wchar_t text[kMaxStringLength];
    return {text, static_cast<size_t>(LoadStringW(library, id, text, kMaxStringLength))};
}

/// "de" of "de-AT" or "de_AT"; empty when the text has no such part.
wstr primaryPart(const wstr& text) {
    const size_t hyphen = text.find(L'-');
    const size_t end = hyphen != wstr::npos ? hyphen : text.find(L'_');
    return end == wstr::npos ? wstr{} : text.left(end);
}

}  // namespace

bool resourceDlls::initialise(const Search& search) {
    const coresync lock{lock_};
    return scanned_ ? !libraries_.empty() : scanResourceDlls(search);
}

HMODULE resourceDlls::setResourceLanguage(LANGID language) {
    const coresync lock{lock_};
    if (!scanned_) {
        scanResourceDlls({.preferredLanguage = language});
        return current_.language == language ? current_.library : nullptr;
    }
    if (language == current_.language) return current_.library;

    // They would fall back to the script of the mainland or of Taiwan, and the product gives them English.
    if (language == kHongKong || language == kMacao) language = kEnglish;
    const HMODULE library = loadResourceDll(language);
    if (!library) return nullptr;

    SysMessage(kTrace, L"Current resource dll set to langId 0x%X", language);
    g_translator->setCurrentLanguage(language);
    current_ = {language, library};
    return library;
}

HMODULE resourceDlls::selectResourceByString(const wstr& text, unsigned stringId) {
    if (text.empty()) return nullptr;
    const coresync lock{lock_};
    ensureResourceScan();
    for (const auto& [language, path] : paths_) loadResourceDll(language);

    std::optional<LANGID> language = languageWithString(text, stringId, /*exact=*/true);
    if (const wstr primary = primaryPart(text); !language && !primary.empty())
        language = languageWithString(primary, stringId, /*exact=*/false);
    return language ? setResourceLanguage(*language) : nullptr;
}

HMODULE resourceDlls::loadResourceDll(LANGID language) {
    const coresync lock{lock_};
    ensureResourceScan();
    if (language == current_.language) return current_.library;
    if (const auto known = libraries_.find(language); known != libraries_.end()) return known->second;

    const std::optional<LANGID> serving = languageServing(language);
    if (!serving) return libraries_[language] = nullptr;
    const auto shareWithServing = [&](HMODULE library) {
        libraries_[language] = library;
        g_translator->shareLanguageTable(language, *serving);
        SysMessage(kTrace, L"Resource dll for langId 0x%X set equal to langId 0x%X", language, *serving);
        return library;
    };
    if (const auto known = libraries_.find(*serving); known != libraries_.end()) return shareWithServing(known->second);

    // A library that does not load is remembered for the language asked for; the one that serves it may be asked again.
    const HMODULE library = loadLibraryOf(*serving);
    if (!library) return libraries_[language] = nullptr;
    libraries_[*serving] = library;
    return *serving == language ? library : shareWithServing(library);
}

resourceDlls::Selection resourceDlls::current() {
    const coresync lock{lock_};
    ensureResourceScan();
    return current_;
}

wstr resourceDlls::string(unsigned id) {
    const wstr text = loadString(current().library, id);
    return text.empty() ? loadString(loadResourceDll(kEnglish), id) : text;
}

void resourceDlls::ensureResourceScan() {
    if (!scanned_) scanResourceDlls({});
}

bool resourceDlls::scanResourceDlls(const Search& search) {
    scanned_ = true;
    translateResourceId_ = search.translateResourceId;
    const wstr program = wstr::getModuleName();
    paths_ = findLibraries(search.directory ? wstr{search.directory} : wstr::dropLastPath(program),
                           search.baseName ? wstr{search.baseName} : wstr::dropSuffix(wstr::lastPath(program)));
    if (paths_.empty()) return false;

    const LANGID candidates[] = {search.preferredLanguage, g_translator->uiLanguage, GetSystemDefaultLangID(), kEnglish,
                                 paths_.begin()->first};
    return std::ranges::any_of(candidates,
                               [this](LANGID language) { return language && setResourceLanguage(language); });
}

std::optional<LANGID> resourceDlls::languageServing(LANGID language) const {
    if (paths_.contains(language)) return language;
    // The sub-language is in the high bits, so the first of a primary language is its lowest.
    for (const auto& [found, path] : paths_) {
        if (PRIMARYLANGID(found) == PRIMARYLANGID(language)) return found;
    }
    return std::nullopt;
}

HMODULE resourceDlls::loadLibraryOf(LANGID language) {
    const HMODULE library = loadLibraryQuietly(paths_.at(language)).release();
    if (!library) return nullptr;
    if (translateResourceId_ != 0 && !runGuarded([&] { loadTranslateResource(language, library); }))
        SysMessage(kTrace, L"Exception loading translate resource for langid 0x%X", language);
    SysMessage(kTrace, L"Resource dll loaded for langId 0x%X", language);
    return library;
}

void resourceDlls::loadTranslateResource(LANGID language, HMODULE library) const {
    const HRSRC resource = FindResourceW(library, MAKEINTRESOURCEW(translateResourceId_), L"TRANSLATE");
    if (!resource) return SysMessage(kTrace, L"Unable to find translate resource for langid 0x%X", language);

    const DWORD bytes = SizeofResource(library, resource);
    const HGLOBAL loaded = LoadResource(library, resource);
    const auto* text = static_cast<const wchar_t*>(loaded ? LockResource(loaded) : nullptr);
    if (!text || bytes == 0) return SysMessage(kTrace, L"Unable to load translate resource for langid 0x%X", language);
    g_translator->load(language, wstr{text, bytes / sizeof(wchar_t)});
}

std::optional<LANGID> resourceDlls::languageWithString(const wstr& text, unsigned stringId, bool exact) const {
    for (const auto& [language, library] : libraries_) {
        // A language without a library answers with the host program's string, and then none is selected.
        const wstr own = loadString(library, stringId);
        if (!own.empty() && (exact ? own.equalsi(text) : _wcsnicmp(own, text, text.length()) == 0)) return language;
    }
    return std::nullopt;
}

}  // namespace CORE
