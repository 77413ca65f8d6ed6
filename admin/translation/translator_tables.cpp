#include "admin/translation/translator_tables.h"

#include <relaymesh/log_control.h>

#include <utility>

namespace CORE {

constinit ProcessWide<translatorTables> g_translator;

namespace {

constexpr std::wstring_view kNoTranslateMarker = L"__NO_TRANSLATE__";
constexpr wchar_t kByteOrderMark = 0xFEFF;

LANGID userInterfaceLanguage() {
    const LANGID language = GetUserDefaultUILanguage();
    return language != 0 ? language : GetSystemDefaultLangID();
}

wstr readDefaultTableFile() {
    wstr text;
    text.readFile(wstr::dropSuffix(wstr::getModuleName()) + L"_translate.txt", CP_UTF8);
    return text;
}

wstr loadedNote(LANGID language, size_t rules, DWORD ms) {
    if (language == translatorTables::kNoLanguage)
        return wstr::printf(L"Load of default language, %u strings, load time %u msecs", static_cast<DWORD>(rules), ms);
    return wstr::printf(L"Load of language 0x%x, %u strings, load time %u msecs", language, static_cast<DWORD>(rules),
                        ms);
}

}  // namespace

translatorTables::translatorTables() : uiLanguage{userInterfaceLanguage()}, currentLanguage_{uiLanguage} {
    loadDefaultTranslation();
}

translatorTables::~translatorTables() {
    SysMessageTranslator(nullptr);
}

wstr translatorTables::translateText(LANGID language, const wstr& text) {
    if (text.empty()) return text;
    if (text.view().starts_with(kNoTranslateMarker)) return text.substr(kNoTranslateMarker.size());
    logNotes();

    const coresync lock{lock_};
    const Ref<translatorLanguage> table =
        language == kNoLanguage || language == currentLanguage_ ? current_ : tableOf(language);
    const wstr translated = table ? table->apply(text) : text;
    return default_ ? default_->apply(translated) : translated;
}

void translatorTables::load(LANGID language, const wstr& xml) {
    if (xml.empty()) return;
    coresync lock{lock_};
    Ref<translatorLanguage>& table = language == kNoLanguage ? default_ : byLanguage_[language];
    table = nullptr;
    table = build(language, xml);
    lock.unlock();
    logNotes();
}

void translatorTables::shareLanguageTable(LANGID language, LANGID source) {
    const coresync lock{lock_};
    byLanguage_[language] = tableOf(source);
}

void translatorTables::ResetTranslator() {
    SysMessage(kTrace, L"Unload command for loaded languages");
    loadDefaultTranslation();
    logNotes();
}

void translatorTables::setCurrentLanguage(LANGID language) {
    const coresync lock{lock_};
    currentLanguage_ = language;
    current_ = tableOf(language);
}

LANGID translatorTables::currentLanguage() const {
    const coresync lock{lock_};
    return currentLanguage_;
}

void translatorTables::loadDefaultTranslation() {
    const coresync lock{lock_};
    default_ = nullptr;
    try {
        if (const wstr xml = readDefaultTableFile(); !xml.empty()) default_ = build(kNoLanguage, xml);
    } catch (...) {
        notes_.emplace_back(L"Exception loading default translate table");
    }
}

Ref<translatorLanguage> translatorTables::build(LANGID language, const wstr& xml) {
    const DWORD began = GetTickCount();
    PropertyBag items;
    if (!items.addFromXml(xml.c_str() + (xml.front() == kByteOrderMark ? 1 : 0), /*quiet=*/true)) {
        notes_.push_back(wstr::printf(L"Invalide translate text data for language 0x%X", language));
        return nullptr;
    }
    if (items.size() == 0) return nullptr;

    auto table = makeRef<translatorLanguage>();
    for (const wstr& pattern : table->addEntries(items)) {
        notes_.push_back(wstr::printf(L"Translation for language 0x%X contained incorrect regular expression = %s",
                                      language, pattern.c_str()));
    }
    notes_.push_back(loadedNote(language, table->size(), GetTickCount() - began));
    return table;
}

Ref<translatorLanguage> translatorTables::tableOf(LANGID language) const {
    const auto entry = byLanguage_.find(language);
    return entry == byLanguage_.end() ? nullptr : entry->second;
}

void translatorTables::logNotes() {
    coresync lock{lock_};
    const corestrvec<wchar_t> notes = std::exchange(notes_, {});
    lock.unlock();
    for (const wstr& note : notes) SysMessage(kTrace, L"%s", note);
}

wstr SysMessageTranslatorHook(wstr& text, unsigned short language) {
    return g_translator->translateText(language, text);
}

}  // namespace CORE
