#include "admin/translation/translator_language.h"

namespace CORE {
namespace {

struct Decoded {
    wstr text;
    int groupReferences = 0;
};

/// Resolves \\, \t, \r and \n. Every other backslash stays, with its character, for the regular expression to read.
Decoded decodeEscapes(std::wstring_view source) {
    Decoded decoded;
    for (size_t i = 0; i < source.size(); ++i) {
        if (source[i] != L'\\' || i + 1 == source.size()) {
            decoded.text << source[i];
            continue;
        }
        switch (const wchar_t escaped = source[++i]) {
            case L'\\': decoded.text << L'\\'; break;
            case L't': decoded.text << L'\t'; break;
            case L'r': decoded.text << L'\r'; break;
            case L'n': decoded.text << L'\n'; break;
            default:
                decoded.text << L'\\' << escaped;
                if (escaped >= L'0' && escaped <= L'9') ++decoded.groupReferences;
        }
    }
    return decoded;
}

wstr anchoredPattern(wstr name) {
    if (name.front() != L'^') name.push_front(L'^');
    return decodeEscapes(name).text;
}

}  // namespace

corestrvec<wchar_t> translatorLanguage::addEntries(const PropertyBag& items) {
    corestrvec<wchar_t> rejected;
    for (size_t i = 0; i < items.size(); ++i) {
        const wstr source = anchoredPattern(items.getName(i));
        const Regexp pattern{source};
        if (pattern.CompiledOK()) {
            const Decoded replacement = decodeEscapes(items.get(i));
            entries_.push_back({replacement.text, replacement.groupReferences, pattern});
        } else {
            rejected.push_back(source);
        }
    }
    return rejected;
}

wstr translatorLanguage::apply(const wstr& text) {
    for (translatorEntry& rule : entries_) {
        if (rule.pattern.MatchFast(text) < rule.groupCount) continue;
        const wstr expansion = rule.pattern.GetReplaceString(rule.replacement);
        return expansion.empty() ? text : expansion;
    }
    return text;
}

}  // namespace CORE
