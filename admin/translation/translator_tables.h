/// The process's translation tables: one for each loaded language, and the default table, which is applied last.
///
/// Any thread may call any member. The log translates on whichever thread writes to it, under whatever locks that
/// holds, so nothing is logged and no other lock is taken under the lock of the tables.
#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/ref.h>

#include <map>

#include "admin/translation/translator_language.h"
#include "libs/common/process_wide.h"

namespace CORE {

class translatorTables {
public:
    /// Stands for the default table when loading, and for the current language when translating.
    static constexpr LANGID kNoLanguage = 0;

    /// Reads the default table from the file beside the host program.
    translatorTables();

    /// Takes the translator away from the log, which outlives it.
    ~translatorTables();

    /// Loads nothing: a language whose table is not there gets only the default table.
    [[nodiscard]] wstr translateText(LANGID language, const wstr& text);

    /// Replaces the table of `language` by the one in `xml`, or by none if that is malformed. An empty text does
    /// nothing. Throws when an item has children.
    void load(LANGID language, const wstr& xml);

    /// Has `language` use the table of `source`, or none if that has none.
    void shareLanguageTable(LANGID language, LANGID source);

    /// Reads the default table again.
    void ResetTranslator();

    void setCurrentLanguage(LANGID language);
    [[nodiscard]] LANGID currentLanguage() const;

    const LANGID uiLanguage;

private:
    void loadDefaultTranslation();
    Ref<translatorLanguage> build(LANGID language, const wstr& xml);
    Ref<translatorLanguage> tableOf(LANGID language) const;
    void logNotes();

    mutable corecritsec lock_;
    LANGID currentLanguage_;
    std::map<LANGID, Ref<translatorLanguage>> byLanguage_;  ///< Null stands for no table.
    Ref<translatorLanguage> current_;
    Ref<translatorLanguage> default_;
    /// Lines that wait to be logged. The first table is read under the loader lock, where the log must not start.
    corestrvec<wchar_t> notes_;
};

extern ProcessWide<translatorTables> g_translator;

/// The log's translator.
wstr SysMessageTranslatorHook(wstr& text, unsigned short language);

}  // namespace CORE
