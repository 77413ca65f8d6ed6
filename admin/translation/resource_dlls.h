/// The host's resource libraries, one for each language, and the choice of the process's language among them.
///
/// The libraries are looked for once, by `initialise` or else at the first use, and are loaded for good. Any thread may
/// call any member. The lock is not that of the translation tables: a library is loaded under it, and a thread that
/// holds the loader lock may be logging.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/coresync.h>

#include <map>
#include <optional>

#include "libs/common/process_wide.h"

namespace CORE {

class resourceDlls {
public:
    struct Search {
        unsigned translateResourceId = 0;    ///< Of the "TRANSLATE" resource in each library; 0 takes none.
        const wchar_t* directory = nullptr;  ///< Null for that of the host program,
        const wchar_t* baseName = nullptr;   ///< and for its name.
        LANGID preferredLanguage = 0;
    };

    struct Selection {
        LANGID language = 0;
        HMODULE library = nullptr;
    };

    /// Whether a language could be selected. Once the search is done: whether any language has been asked for.
    bool initialise(const Search& search);

    /// Makes `language` that of the process. Null, and nothing changes, when no library serves it.
    HMODULE setResourceLanguage(LANGID language);

    /// Selects the language whose string `stringId` is `text` or, failing that, begins as "de-AT" does with "de".
    HMODULE selectResourceByString(const wstr& text, unsigned stringId);

    /// Loads the library and the translation table of `language`, or of the lowest sub-language that has them.
    HMODULE loadResourceDll(LANGID language);

    [[nodiscard]] Selection current();

    /// From the current library, else from the English one.
    [[nodiscard]] wstr string(unsigned id);

private:
    void ensureResourceScan();
    bool scanResourceDlls(const Search& search);
    [[nodiscard]] std::optional<LANGID> languageServing(LANGID language) const;
    HMODULE loadLibraryOf(LANGID language);
    void loadTranslateResource(LANGID language, HMODULE library) const;
    [[nodiscard]] std::optional<LANGID> languageWithString(const wstr& text, unsigned stringId, bool exact) const;

    corecritsec lock_;
    bool scanned_ = false;
    Selection current_;
    unsigned translateResourceId_ = 0;
    std::map<LANGID, wstr> paths_;
    std::map<LANGID, HMODULE> libraries_;  ///< Null for a language that has none, and is not tried again.
};

extern ProcessWide<resourceDlls> g_resourceDlls;

}  // namespace CORE
