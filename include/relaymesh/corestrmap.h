/// A map from string to string: a `std::map` in the order of the system's collation, with or without regard to case.
///
/// Ownership: the map owns its keys and values; copies are deep and keep the case flag.
/// Threading: any number of threads may read one; changing it needs exclusive access.
/// Layer: common
#pragma once

#include <relaymesh/corestring.h>

#include <initializer_list>
#include <map>

namespace CORE {

/// The key order of a `corestrmap`. A key ends at its first zero; look-ups by pointer copy nothing.
template <class T>
struct KeyOrder {
    using is_transparent = void;

    bool operator()(const T* a, const T* b) const noexcept { return corestring<T>::collate(a, b, caseSensitive) < 0; }

    bool caseSensitive = true;
};

template <class T>
class corestrmap : public std::map<corestring<T>, corestring<T>, KeyOrder<T>> {
public:
    /// Empty and case-sensitive.
    corestrmap() = default;
    explicit corestrmap(bool caseSensitive) : corestrmap::map(KeyOrder<T>{caseSensitive}) {}

    /// A case-sensitive map from texts of the form name=value, up to a null pointer or the last argument.
    template <std::convertible_to<const T*>... Texts>
    explicit corestrmap(const T* first, const Texts&... rest) {
        for (const T* text : std::initializer_list<const T*>{first, rest...}) {
            if (!text) break;
            assignPair(text);
        }
    }

    [[nodiscard]] bool caseSensitive() const noexcept { return this->key_comp().caseSensitive; }
    /// Whether `a` sorts before `b` in this map.
    [[nodiscard]] bool keyLess(const T* a, const T* b) const noexcept { return this->key_comp()(a, b); }

    /// Stores a text of the form name=value, cut at its first `=`; without one the value is empty.
    void assignPair(TextView<T> text) {
        const size_t cut = text.find(T{'='});
        (*this)[text.substr(0, cut)] = cut == text.npos ? text.substr(0, 0) : text.substr(cut + 1);
    }

    /// Stores every entry of `source`, replacing the values of keys that are already here.
    void assignAll(const corestrmap& source) {
        for (const auto& [key, value] : source) this->insert_or_assign(key, value);
    }
};

}  // namespace CORE
