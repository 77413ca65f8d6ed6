/// Members of `corestring`: the heap block, its growth, copying and lifetime.
#pragma once

#include "libs/common/strings/characters.h"
#include "libs/common/strings/failures.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace CORE {
namespace strings {

/// The header keeps the size in bytes in 31 bits.
inline constexpr size_t kMaxBytes = _corestringBuf::kBinaryMark - 1;
template <class T>
inline constexpr size_t kMaxLength = kMaxBytes / sizeof(T);

constexpr size_t headroomFor(size_t length) noexcept {
    constexpr size_t kLeastHeadroom = 128;
    return std::max(length / 2, kLeastHeadroom);
}

/// Whether a buffer can serve an exact request as it is: it is large enough, and too small to be worth shrinking.
constexpr bool isSmallAndSufficient(size_t capacity, size_t needed) noexcept {
    return needed <= capacity && capacity <= headroomFor(needed);
}

/// The sum, provided that a string can be that long.
template <class T>
size_t checkedLength(size_t length, size_t extra) {
    if (length > kMaxLength<T> || extra > kMaxLength<T> - length) throwOutOfMemory();
    return length + extra;
}

/// The bytes of a block up to its tail guard.
template <class T>
constexpr size_t tailOffset(size_t capacity) noexcept {
    return sizeof(_corestringBuf) + ((capacity + 1) * sizeof(T));
}

/// A block for `capacity` characters that starts with the contents of `old`, which it replaces.
template <class T>
_corestringBuf* reallocateBlock(_corestringBuf* old, size_t capacity) {
    const size_t bytes = tailOffset<T>(capacity) + sizeof _corestringBuf::kTailGuard;
    // `realloc` would leave a secret behind in the memory that it moves away from.
    const bool moveByHand = old && (old->flags & _corestringBuf::kWipeFlag);
    void* const block = old && !moveByHand ? std::realloc(old, bytes) : std::malloc(bytes);
    if (!block) throwOutOfMemory();
    if (moveByHand) {
        std::memcpy(block, old, tailOffset<T>(std::min(capacity, old->capacity)));
        SecureZeroMemory(old, tailOffset<T>(old->capacity));
        std::free(old);
    }
    std::memcpy(static_cast<std::byte*>(block) + tailOffset<T>(capacity), &_corestringBuf::kTailGuard,
                sizeof _corestringBuf::kTailGuard);
    return static_cast<_corestringBuf*>(block);
}

}  // namespace strings

template <class T>
_corestringBuf* corestring<T>::_getbuf(_corestringBuf* buffer, size_t length, size_t extra, bool) {
    const size_t newCapacity = strings::checkedLength<T>(length, extra);
    if (buffer && buffer->capacity == newCapacity) return buffer;

    const bool fresh = !buffer;
    if (fresh && text_) release();
    buffer = strings::reallocateBlock<T>(buffer, newCapacity);
    text_ = reinterpret_cast<T*>(buffer + 1);
    if (fresh) {
        *buffer = {};
        buffer->refCount = 1;
        buffer->headGuard = _corestringBuf::kHeadGuard;
        buffer->flagsGuard = _corestringBuf::kFlagsGuard;
    }
    buffer->capacity = newCapacity;
    if (fresh || buffer->length > newCapacity) {
        buffer->length = std::min(buffer->length, newCapacity);
        setLength(buffer->length);
    }
    return buffer;
}

template <class T>
void corestring<T>::setLength(size_t count) noexcept {
    _corestringBuf& head = *header();
    if ((head.flags & kWipe) && count < head.length) SecureZeroMemory(text_ + count, (head.length - count) * sizeof(T));
    head.length = count;
    head.byteLength = static_cast<uint32_t>(count * sizeof(T));
    text_[count] = 0;
}

template <class T>
void corestring<T>::_setsize(size_t count, bool exact) {
    if (count == 0 && !exact && RefCount() == 1) {
        if (text_) release();
        return;
    }
    if (!text_) {
        _getbuf(nullptr, count, 0);
    } else if (exact) {
        _getbuf(header(), count, 0);
    } else if (const size_t headroom = strings::headroomFor(count);
               count > capacity() || count + (2 * headroom) < capacity()) {
        const size_t roomLeft = strings::kMaxLength<T> - strings::checkedLength<T>(count, 0);
        _getbuf(header(), count, std::min(headroom, roomLeft));
    }
    setLength(count);
}

template <class T>
bool corestring<T>::holds(const T* pointer) const noexcept {
    return text_ && reinterpret_cast<uintptr_t>(pointer) - reinterpret_cast<uintptr_t>(text_) <= length() * sizeof(T);
}

template <class T>
void corestring<T>::_setdata(const T* text, size_t count) {
    const View source = strings::counted(text, count);
    if (source.empty()) {
        clear();
    } else if (holds(text)) {
        if (source.size() > static_cast<size_t>(end() - text) + 1) {
            throw coreException(L"buffer overrun in overlapping data");
        }
        std::memmove(text_, text, source.size() * sizeof(T));
        _setsize(source.size(), false);
    } else {
        _setsize(source.size(), false);
        source.copy(text_, source.size());
    }
}

template <class T>
void corestring<T>::_dataAttachTemp(const corestring& source) {
    if (text_ == source.text_) return;
    if (const size_t bytes = source.sizeBinary()) {
        setBinary(source.text_, bytes);
    } else {
        _setdata(source.text_, source.length());
    }
    addFlags(source.queryFlags() & kWipe);
}

// The two move operations must not be inline: the compiler would leave them out of the DLL's exports.
template <class T>
corestring<T>::corestring(corestring&& other) noexcept {
    *this = std::move(other);
}

template <class T>
corestring<T>& corestring<T>::operator=(corestring&& other) noexcept {
    // The count lives in the buffer, so the buffer of a string with several owners has to stay where it is.
    if (this == &other || RefCount() != 1 || other.RefCount() != 1) return assign(other);

    const unsigned short ownFlags = queryFlags();
    if (text_) release();
    swap(other);
    addFlags(ownFlags);
    return *this;
}

template <class T>
corestring<T>& corestring<T>::assign(const corestring& other) {
    _dataAttachTemp(other);
    return *this;
}

template <class T>
corestring<T>& corestring<T>::assign(const T* text, size_t count, unsigned short flags) {
    _setdata(text, count);
    addFlags(flags);
    return *this;
}

template <class T>
corestring<T>& corestring<T>::operator^=(const corestring& other) {
    _dataAttachTemp(other);
    addFlags(kWipe);
    return *this;
}

template <class T>
void corestring<T>::setSize(size_t count) {
    if (count > capacity()) {
        _setsize(count, true);
    } else if (text_) {
        setLength(count);
    }
}

template <class T>
void corestring<T>::reserve(size_t count) {
    const size_t needed = strings::checkedLength<T>(length(), count);
    if (text_ && strings::isSmallAndSufficient(capacity(), needed)) return;
    _getbuf(text_ ? header() : nullptr, needed, 0);
    setLength(length());
}

template <class T>
void corestring<T>::resize(size_t count, T fill) {
    if (fill && count > length()) {
        append(fill, count - length());
    } else if (text_ && strings::isSmallAndSufficient(capacity(), count)) {
        setLength(count);
    } else {
        _setsize(count, true);
    }
}

template <class T>
void corestring<T>::clear() {
    _setsize(0, false);
}

template <class T>
void corestring<T>::clearAndWipe() {
    if (text_) SecureZeroMemory(text_, capacity() * sizeof(T));
    clear();
}

template <class T>
void corestring<T>::setBinary(const void* bytes, size_t count) {
    if (!bytes) count = 0;
    const size_t characters = strings::checkedLength<T>(count / sizeof(T), count % sizeof(T));
    const bool inside = holds(static_cast<const T*>(bytes));
    if (inside) std::memmove(text_, bytes, count);
    _setsize(characters, true);
    if (count == 0) return;

    if (!inside) std::memcpy(text_, bytes, count);
    std::memset(reinterpret_cast<std::byte*>(text_) + count, 0, count % sizeof(T));
    header()->byteLength = static_cast<uint32_t>(count) | _corestringBuf::kBinaryMark;
}

template <class T>
unsigned short corestring<T>::addFlags(unsigned short flags) noexcept {
    if (!text_) return 0;
    header()->flags |= flags;
    return header()->flags;
}

template <class T>
long corestring<T>::RefCount() const noexcept {
    return text_ ? std::atomic_ref(header()->refCount).load() : 1;
}

template <class T>
long corestring<T>::AddRef() {
    if (!text_) _setsize(0, true);
    return ++std::atomic_ref(header()->refCount);
}

template <class T>
long corestring<T>::Release() {
    const long remaining = text_ ? --std::atomic_ref(header()->refCount) : 0;
    if (remaining == 0) delete this;
    return remaining;
}

template <class T>
void corestring<T>::release() {
    header()->clear(sizeof(T));
    std::free(header());
    text_ = nullptr;
}

template <class T>
void corestring<T>::destroy() noexcept {  // misuse and damage end the process
    if (RefCount() > 1) throwStillReferenced();
    release();
}

}  // namespace CORE
