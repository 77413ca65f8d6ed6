/// The small types that `corestring` is made of: its buffer header, its element proxy and the kinds of argument that
/// it accepts. Include <relaymesh/corestring.h> instead of this header.
///
/// Ownership: nothing here owns anything; a proxy or a `TextView` must not outlive the text that it refers to.
/// Threading: as for the string concerned.
/// Layer: common
#pragma once

#include <relaymesh/api.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace CORE {

template <class T>
class corestring;

namespace detail {

template <class C>
concept Character = std::same_as<C, char> || std::same_as<C, wchar_t>;

template <class N>
concept Integer = std::integral<N> && !Character<N> && !std::same_as<N, bool>;

/// A standard string or string view of `T`.
template <class S, class T>
concept StandardText =
    std::convertible_to<const S&, std::basic_string_view<T>> && !std::convertible_to<const S&, const T*>;

/// The one of `int`, `unsigned long` and `long long` through which a number of type `N` becomes text.
template <Integer N>
using PrintedAs = std::conditional_t<sizeof(N) == sizeof(long long), long long,
                                     std::conditional_t<std::is_signed_v<N>, int, unsigned long>>;

/// What every unallocated string points at. Read-only.
template <class T>
inline constexpr T kEmptyText[8 / sizeof(T)]{};

}  // namespace detail

/// A parameter that takes any text without copying it: a `corestring`, a standard string or view, or a pointer to
/// terminated characters, where null is the empty text.
template <class T>
struct TextView : std::basic_string_view<T> {
    using View = std::basic_string_view<T>;

    constexpr TextView(const T* text) noexcept : View(text ? text : detail::kEmptyText<T>) {}
    TextView(const corestring<T>& text) noexcept : View(text.view()) {}
    template <detail::StandardText<T> S>
    constexpr TextView(const S& text) noexcept : View(static_cast<View>(text)) {}
};

/// The head of a string's heap block. Behind it lie `capacity + 1` characters and then the tail guard.
struct RMX_API _corestringBuf {
    static constexpr uint32_t kHeadGuard = 0xFAFAFAFA;
    static constexpr uint16_t kFlagsGuard = 0xFBFB;
    static constexpr uint32_t kTailGuard = 0xFCFCFCFC;
    static constexpr uint16_t kWipeFlag = 1;
    /// Set in `byteLength` for binary content, whose exact byte count is in the other bits.
    static constexpr uint32_t kBinaryMark = 0x80000000;

    uint64_t length;
    uint64_t capacity;
    long refCount;
    uint32_t headGuard;
    uint16_t flags;
    uint16_t flagsGuard;
    uint32_t byteLength;

    /// The last step before the block is freed: checks the guards, wipes a flagged text and zeroes the header.
    /// Damage requests a crash dump and throws "CORESTRING CORRUPTION".
    void clear(unsigned long charSize);
};

/// A record of two words, copied member by member.
struct _corestringRef {
    uint64_t first;
    uint64_t second;
};

/// One position of a string, as `operator[]` and `at` return it. It reads as the character that was there when it was
/// made. Writing throws "Array bounds" unless the position lies inside the text at that moment.
template <class T>
class _corestrIndex {
public:
    _corestrIndex(size_t index, T value, corestring<T>* owner) noexcept : index_(index), value_(value), owner_(owner) {}
    // Not trivial, so that the compiler refuses a proxy among the arguments of `printf`.
    _corestrIndex(const _corestrIndex& other) noexcept : _corestrIndex(other.index_, other.value_, other.owner_) {}

    operator T() const noexcept { return value_; }
    _corestrIndex& operator=(T c) {
        owner_->setAt(index_, c);
        return *this;
    }
    _corestrIndex& operator=(const _corestrIndex& other) {
        owner_->setAt(index_, other.value_);
        return *this;
    }

private:
    size_t index_;
    T value_;
    corestring<T>* owner_;
};

}  // namespace CORE
