/// Members of `corestring`: one text into many, and names into their values.
#pragma once

#include <relaymesh/corestrmap.h>
#include <relaymesh/corestrvec.h>

#include "libs/common/strings/characters.h"

#include <algorithm>
#include <optional>

namespace CORE {
namespace strings {

/// Cuts `text` at the occurrences of `separator` in `searched`, a prefix of it. Works on views, which stay valid even
/// if the text is an element of `out` and moves as that grows.
template <class T>
corestrvec<T>& appendPieces(corestrvec<T>& out, TextView<T> text, TextView<T> searched, TextView<T> separator,
                            bool keepEmpty, size_t maxCuts) {
    size_t pos = 0;
    for (size_t cuts = 0; cuts < maxCuts && !separator.empty(); ++cuts) {
        const size_t hit = searched.find(separator, pos);
        if (hit == searched.npos) break;
        if (keepEmpty || hit > pos) out.emplace_back(text.substr(pos, hit - pos));
        pos = hit + separator.size();
    }
    if (pos < text.size()) out.emplace_back(text.substr(pos));
    return out;
}

/// The content of the quotation that opens at `cursor`, which moves behind it; nothing if it is never closed.
template <class T>
std::optional<corestring<T>> readQuotation(const T*& cursor) {
    const T quote = *cursor;
    corestring<T> content;
    for (const T* c = cursor + 1; *c; ++c) {
        if (*c == quote && *++c != quote) {
            cursor = c;
            return content;
        }
        content << *c;
    }
    return std::nullopt;
}

template <class T>
void replaceZeros(corestring<T>& target, const T* replacement) {
    if (target.find(T{}) == target.npos) return;
    corestring<T> result = workspaceFor(target);
    for (const T c : target) {
        if (c) {
            result << c;
        } else {
            result << replacement;
        }
    }
    target.assign(result);
}

/// `findAndReplace` or `findiAndReplace`.
template <class T>
using Replacer = size_t (corestring<T>::*)(const T*, const T*, size_t);

template <class T>
corestring<T>& substituteEntries(corestring<T>& target, const corestrmap<T>& map, Replacer<T> replace) {
    for (const auto& [key, value] : map) (target.*replace)(key, value, 0);
    return target;
}

template <class T>
corestring<T>& substitutePairs(corestring<T>& target, const corestrvec<T>& pairs, Replacer<T> replace) {
    for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
        if (pairs[i].empty()) {
            replaceZeros(target, pairs[i + 1].c_str());
        } else {
            (target.*replace)(pairs[i], pairs[i + 1], 0);
        }
    }
    return target;
}

}  // namespace strings

template <class T>
corestrvec<T>& corestring<T>::split(corestrvec<T>& out, T separator, bool keepEmpty, size_t maxCount) const {
    return strings::appendPieces<T>(out, *this, *this, View(&separator, 1), keepEmpty, maxCount);
}

template <class T>
corestrvec<T>& corestring<T>::split(corestrvec<T>& out, const T* separator, bool keepEmpty, size_t maxCount) const {
    return strings::appendPieces<T>(out, *this, c_str(), separator, keepEmpty, maxCount);
}

template <class T>
corestrvec<T> corestring<T>::split(T separator, bool keepEmpty, size_t maxCount) const {
    corestrvec<T> pieces;
    split(pieces, separator, keepEmpty, maxCount);
    return pieces;
}

template <class T>
corestrvec<T> corestring<T>::split(const T* separator, bool keepEmpty, size_t maxCount) const {
    corestrvec<T> pieces;
    split(pieces, separator, keepEmpty, maxCount);
    return pieces;
}

template <class T>
corestrmap<T>& corestring<T>::splitMap(corestrmap<T>& out, T pairSeparator, T valueSeparator) const {
    for (const corestring& pair : split(pairSeparator)) {
        const corestrvec<T> parts = pair.split(valueSeparator, true);
        out[parts.front()] = parts.size() == 2 ? parts.back() : corestring();
    }
    return out;
}

template <class T>
corestrmap<T> corestring<T>::splitMap(T pairSeparator, T valueSeparator, bool caseSensitive) const {
    corestrmap<T> map(caseSensitive);
    splitMap(map, pairSeparator, valueSeparator);
    return map;
}

template <class T>
corestring<T> corestring<T>::token(const T** cursor, const T* delimiters, const T* quotes) {
    const T*& next = *cursor;
    if (!next) return {};
    const auto isIn = [](TextView<T> set, T c) { return set.find(c) != npos; };

    while (isIn(delimiters, *next)) ++next;
    if (isIn(quotes, *next)) {
        if (auto quotation = strings::readQuotation(next)) return *std::move(quotation);
    }
    const T* const start = next;
    while (*next && !isIn(delimiters, *next)) ++next;
    return corestring(start, next);
}

template <class T>
corestrvec<T> corestring<T>::tokenList(const T* text, const T* delimiters, const T* quotes) {
    corestrvec<T> words;
    for (corestring word; !(word = token(&text, delimiters, quotes)).empty();) words.push_back(word);
    return words;
}

template <class T>
corestring<T>& corestring<T>::substitute(const corestrmap<T>& map) {
    return strings::substituteEntries<T>(*this, map, &corestring::findAndReplace);
}

template <class T>
corestring<T>& corestring<T>::substitutei(const corestrmap<T>& map) {
    return strings::substituteEntries<T>(*this, map, &corestring::findiAndReplace);
}

template <class T>
corestring<T>& corestring<T>::substitute(const corestrvec<T>& pairs) {
    return strings::substitutePairs<T>(*this, pairs, &corestring::findAndReplace);
}

template <class T>
corestring<T>& corestring<T>::substitutei(const corestrvec<T>& pairs) {
    return strings::substitutePairs<T>(*this, pairs, &corestring::findiAndReplace);
}

template <class T>
corestring<T>& corestring<T>::substituteEnclosed(const corestrmap<T>& map, const T* open, const T* close) {
    corestring result = strings::workspaceFor(*this);
    size_t copied = 0;
    for (size_t opening = find(open); opening != npos;) {
        const size_t name = opening + View(open).size();
        const size_t closing = find(close, name);
        if (closing == npos) break;

        const auto entry = map.find(strings::wipedCopy(view().substr(name, closing - name)));
        if (entry != map.end()) {
            result << view().substr(copied, opening - copied) << entry->second;
            copied = closing + View(close).size();
        }
        opening = find(open, std::max(name, copied));
    }
    return copied == 0 ? *this : assign(result << view().substr(copied));
}

}  // namespace CORE
