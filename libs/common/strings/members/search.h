/// Members of `corestring`: searching, and replacing what is found.
#pragma once

#include "libs/common/strings/characters.h"

#include <cstring>
#include <cwchar>

namespace CORE {
namespace strings {

template <class T>
corestring<T> lowerCaseCopy(std::basic_string_view<T> text) {
    corestring<T> copy = wipedCopy(text);
    copy.toLower();
    return copy;
}

/// What a backward search looks at.
template <class T>
std::basic_string_view<T> withoutEnd(const corestring<T>& text, size_t fromEnd) noexcept {
    return text.view().substr(0, fromEnd < text.length() ? text.length() - fromEnd : 0);
}

/// Replaces by `to` each occurrence of `from` in `searched`, which is `target` from `start` on or its lower-case twin.
template <class T>
size_t replaceAll(corestring<T>& target, size_t start, TextView<T> searched, TextView<T> from, TextView<T> to) {
    size_t hit = from.empty() ? searched.npos : searched.find(from);
    if (hit == searched.npos) return 0;

    corestring<T> result = workspaceFor(target);
    size_t copied = 0;
    size_t count = 0;
    for (; hit != searched.npos; hit = searched.find(from, hit + from.size()), ++count) {
        result << target.view().substr(copied, start + hit - copied) << to;
        copied = start + hit + from.size();
    }
    target.assign(result << target.view().substr(copied));
    return count;
}

}  // namespace strings

template <class T>
size_t corestring<T>::find(const T* text, size_t start) const noexcept {
    if (!text || !*text || start >= length()) return npos;
    const T* const hit = strings::forWidth<T>(::strstr, ::wcsstr)(text_ + start, text);
    return hit ? static_cast<size_t>(hit - text_) : npos;
}

template <class T>
size_t corestring<T>::findi(const T* text, size_t start) const {
    if (start >= length()) return npos;
    const size_t hit = strings::lowerCaseCopy<T>(text_ + start).find(strings::lowerCaseCopy(TextView<T>(text)));
    return hit == npos ? npos : start + hit;
}

template <class T>
size_t corestring<T>::find_first_of(const T* set, size_t start) const noexcept {
    if (start >= length()) return npos;
    const size_t stop = start + strings::forWidth<T>(::strcspn, ::wcscspn)(text_ + start, TextView<T>(set).data());
    return text_[stop] ? stop : npos;
}

template <class T>
size_t corestring<T>::find_first_not_of(const T* set, size_t start) const noexcept {
    return view().find_first_not_of(TextView<T>(set), start);
}

template <class T>
size_t corestring<T>::findr(T c, size_t fromEnd) const noexcept {
    return strings::upToZero(strings::withoutEnd(*this, fromEnd)).rfind(c);
}

template <class T>
size_t corestring<T>::findr(const T* text, size_t fromEnd) const noexcept {
    if (!text || !*text) return npos;
    return strings::upToZero(strings::withoutEnd(*this, fromEnd)).rfind(text);
}

template <class T>
size_t corestring<T>::findri(const T* text, size_t fromEnd) const {
    return strings::lowerCaseCopy(view()).findr(strings::lowerCaseCopy(TextView<T>(text)), fromEnd);
}

template <class T>
size_t corestring<T>::find_last_of(const T* set, size_t fromEnd) const noexcept {
    const View searched = strings::withoutEnd(*this, fromEnd);
    const size_t hit = searched.find_last_of(TextView<T>(set));
    // A zero character ends the scan, backwards as forwards.
    return searched.find(T{}, hit) == npos ? hit : npos;
}

template <class T>
size_t corestring<T>::find_last_not_of(const T* set, size_t fromEnd) const noexcept {
    return strings::withoutEnd(*this, fromEnd).find_last_not_of(TextView<T>(set));
}

template <class T>
size_t corestring<T>::findAndReplace(T from, T to, size_t start) noexcept {
    size_t count = 0;
    for (size_t hit = find(from, start); hit != npos; hit = find(from, hit + 1), ++count) text_[hit] = to;
    return count;
}

template <class T>
size_t corestring<T>::findAndReplace(const T* from, const T* to, size_t start) {
    return start < length() ? strings::replaceAll<T>(*this, start, text_ + start, from, to) : 0;
}

template <class T>
size_t corestring<T>::findiAndReplace(const T* from, const T* to, size_t start) {
    if (start >= length()) return 0;
    return strings::replaceAll<T>(*this, start, strings::lowerCaseCopy<T>(text_ + start),
                                  strings::lowerCaseCopy(TextView<T>(from)), to);
}

}  // namespace CORE
