/// Members of `corestring`: ordering, equality and wildcard matching.
#pragma once

#include "libs/common/strings/characters.h"
#include "libs/common/strings/collation.h"

#include <algorithm>

namespace CORE {
namespace strings {

template <class T>
int compareCounted(std::basic_string_view<T> own, const T* other, size_t count, bool caseSensitive) noexcept {
    if (!other) return 1;
    size_t length = 0;
    while (length < count && other[length]) ++length;
    // Only a prefix test may cut a text: cutting one of two whole texts can make different ones equal.
    const bool prefixTest = length == count;
    return collate<T>(prefixTest ? own.substr(0, count) : own, {other, length}, caseSensitive);
}

}  // namespace strings

template <class T>
int corestring<T>::collate(TextView<T> a, TextView<T> b, bool caseSensitive) noexcept {
    return strings::collate<T>(a, b, caseSensitive);
}

template <class T>
bool corestring<T>::equals(TextView<T> a, TextView<T> b) noexcept {
    return strings::collatesEqual<T>(a, b, true);
}

template <class T>
bool corestring<T>::equalsi(TextView<T> a, TextView<T> b) noexcept {
    return strings::collatesEqual<T>(a, b, false);
}

template <class T>
int corestring<T>::compare(const T* text, size_t count) const noexcept {
    return strings::compareCounted(view(), text, count, true);
}

template <class T>
int corestring<T>::comparei(const T* text, size_t count) const noexcept {
    return strings::compareCounted(view(), text, count, false);
}

template <class T>
bool corestring<T>::wildMatch(const T* pattern, size_t patternLength, const T* text, size_t textLength,
                              bool caseSensitive) noexcept {
    const auto matches = [caseSensitive](T wanted, T c) {
        return wanted == '?' || wanted == c || (!caseSensitive && strings::lowerCase(wanted) == strings::lowerCase(c));
    };
    View wanted = strings::counted(pattern, patternLength);
    View rest = strings::counted(text, textLength);

    // Only the latest star ever has to take more: whatever an earlier one might take, this one can take instead.
    bool starSeen = false;
    View wantedAfterStar;
    View restAfterStar;
    while (!rest.empty()) {
        if (wanted.starts_with('*')) {
            wanted.remove_prefix(1);
            starSeen = true;
            wantedAfterStar = wanted;
            restAfterStar = rest;
        } else if (!wanted.empty() && matches(wanted.front(), rest.front())) {
            wanted.remove_prefix(1);
            rest.remove_prefix(1);
        } else if (starSeen) {
            restAfterStar.remove_prefix(1);
            wanted = wantedAfterStar;
            rest = restAfterStar;
        } else {
            return false;
        }
    }
    return wanted.find_first_not_of('*') == npos;
}

template <class T>
bool corestring<T>::wildMatch(const T* pattern, bool caseSensitive) const noexcept {
    return wildMatch(pattern, npos, c_str(), length(), caseSensitive);
}

template <class T>
bool corestring<T>::wildSpec() const noexcept {
    return view().find_first_of(RMX_TEXT(T, "*?")) != npos;
}

}  // namespace CORE
