/// Members of `corestring`: appending, replacing, cutting, trimming and case.
#pragma once

#include "libs/common/strings/members/buffer.h"

#include <algorithm>
#include <cstring>

namespace CORE {

template <class T>
T corestring<T>::checkedAt(size_t index) const {
    if (index > length()) throw coreException(L"Array bounds");
    return c_str()[index];
}

template <class T>
void corestring<T>::setAt(size_t index, T c) {
    if (index >= length()) throw coreException(L"Array bounds");
    text_[index] = c;
}

template <class T>
T* corestring<T>::extend(size_t count) {
    const size_t oldLength = length();
    const size_t newLength = strings::checkedLength<T>(oldLength, count);
    if (newLength <= capacity()) {
        setLength(newLength);
    } else {
        _setsize(newLength, false);
    }
    return text_ + oldLength;
}

template <class T>
corestring<T>& corestring<T>::append(const T* text, size_t count) {
    count = strings::counted(text, count).size();
    if (count == 0) return *this;

    // Growing may move the buffer, and with it a source that lies inside.
    const ptrdiff_t offset = holds(text) ? text - text_ : -1;
    T* const room = extend(count);
    std::memmove(room, offset < 0 ? text : text_ + offset, count * sizeof(T));
    return *this;
}

template <class T>
corestring<T>& corestring<T>::append(T c, size_t count) {
    if (count != 0) std::fill_n(extend(count), count, c);
    return *this;
}

template <class T>
corestring<T>& corestring<T>::assign(T c, size_t count) {
    _setsize(count, false);
    std::fill_n(text_, count, c);
    return *this;
}

template <class T>
corestring<T>& corestring<T>::replace(size_t pos, size_t count, const T* text, size_t textCount) {
    View inserted = strings::counted(text, textCount);
    corestring safeCopy;
    if (holds(text)) {
        safeCopy = strings::wipedCopy(inserted);
        inserted = safeCopy.view();
    }
    pos = std::min(pos, length());
    count = std::min(count, length() - pos);
    const size_t tail = length() - pos - count;

    const bool grows = inserted.size() > count;
    if (grows) extend(inserted.size() - count);
    if (!text_) return *this;
    std::memmove(text_ + pos + inserted.size(), text_ + pos + count, tail * sizeof(T));
    inserted.copy(text_ + pos, inserted.size());
    if (!grows) _setsize(pos + inserted.size() + tail, false);
    return *this;
}

template <class T>
T* corestring<T>::erase(T* first, T* last) {
    last = std::min(last, end());
    if (first < last) setLength(static_cast<size_t>(std::copy(last, end(), first) - text_));
    return first;
}

template <class T>
T corestring<T>::pop_back() {
    const T c = back();
    if (!empty()) erase(end() - 1);
    return c;
}

template <class T>
T corestring<T>::pop_front() {
    const T c = front();
    if (!empty()) erase(begin());
    return c;
}

template <class T>
corestring<T> corestring<T>::substr(size_t start, size_t count) const {
    return view().substr(std::min(start, length()), count);
}

template <class T>
corestring<T> corestring<T>::right(size_t count) const {
    return substr(length() - std::min(count, length()));
}

template <class T>
corestring<T>& corestring<T>::reverse() noexcept {
    std::reverse(begin(), end());
    return *this;
}

template <class T>
corestring<T>& corestring<T>::toLower() noexcept {
    if (text_) strings::forWidth<T>(CharLowerBuffA, CharLowerBuffW)(text_, static_cast<DWORD>(length() + 1));
    return *this;
}

template <class T>
corestring<T>& corestring<T>::toUpper() noexcept {
    if (text_) strings::forWidth<T>(CharUpperBuffA, CharUpperBuffW)(text_, static_cast<DWORD>(length() + 1));
    return *this;
}

template <class T>
corestring<T>& corestring<T>::trimLeft(const T* set) {
    const size_t leading = std::min(find_first_not_of(set), length());
    return leading == 0 ? *this : assign(c_str() + leading);
}

template <class T>
corestring<T>& corestring<T>::trimRight(const T* set) {
    const size_t kept = find_last_not_of(set) + 1;  // `npos` wraps to 0
    if (kept < length()) _setsize(strings::upToZero(view().substr(0, kept)).size(), false);
    return *this;
}

template <class T>
corestring<T>& corestring<T>::unquote(const T* quotes) {
    const bool quoted = length() >= 2 && front() == back() && TextView<T>(quotes).find(front()) != npos;
    return quoted ? assign(text_ + 1, length() - 2) : *this;
}

template <class T>
corestring<T>& corestring<T>::toWindowsCrLf() {
    corestring result = strings::workspaceFor(*this);
    for (const T* c = begin(); c != end(); ++c) {
        if (*c != '\r' && *c != '\n') {
            result << *c;
            continue;
        }
        if (c[0] == '\r' && c[1] == '\n') ++c;
        result << RMX_TEXT(T, "\r\n");
    }
    return result.length() == length() ? *this : assign(result);
}

}  // namespace CORE
