/// The translation table of one language: rules of a pattern and a replacement, of which the first that fits applies.
///
/// Counted, since several languages may share one table. Matching changes the rules: one thread at a time.
#pragma once

#include <relaymesh/coreref.h>
#include <relaymesh/corestrvec.h>
#include <relaymesh/property_bag.h>
#include <relaymesh/regexp.h>

#include <vector>

namespace CORE {

class translatorLanguage final : public coreref {
public:
    /// Makes a rule of each item, whose name is the pattern. Returns the patterns that did not compile.
    corestrvec<wchar_t> addEntries(const PropertyBag& items);

    [[nodiscard]] size_t size() const { return entries_.size(); }

    /// The replacement of the first rule that fits, without the text around the match; else `text` as it is.
    [[nodiscard]] wstr apply(const wstr& text);

private:
    struct translatorEntry {
        wstr replacement;
        int groupCount;  ///< A match with fewer groups does not count.
        Regexp pattern;
    };

    std::vector<translatorEntry> entries_;
};

}  // namespace CORE
