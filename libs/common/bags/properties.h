/// The items and the shared item list behind a PropertyBag.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/ref.h>

#include "libs/common/bytes.h"

#include <atomic>
#include <cstdint>
#include <string_view>
#include <vector>

namespace CORE {

class Property;

/// An ordered list of items. Every handle on it, and every item whose sub-bag it is, holds one reference.
class Properties {
public:
    using Items = std::vector<Ref<Property>>;

    static constexpr size_t kNotFound = SIZE_MAX;

    void AddRef() { references_.fetch_add(1, std::memory_order_relaxed); }

    /// Frees the list with its last reference. Does not recurse, so a bag of any depth can be destroyed.
    void Release();

    [[nodiscard]] bool isShared() const { return references_.load(std::memory_order_acquire) != 1; }

    /// Throws unless there is an item at `index`.
    void requireIndex(size_t index) const;

    /// The item at `index`; throws if there is none.
    [[nodiscard]] const Property& at(size_t index) const;

    /// The first item called `name` at or after `start`, or kNotFound.
    [[nodiscard]] size_t indexOf(const wchar_t* name, size_t start = 0) const;

    /// The first item called `name`, or null.
    [[nodiscard]] Property* find(const wchar_t* name) const;

    /// Appends an item that takes over the name and the value.
    void append(wstr&& name, wstr&& value);
    void append(wstr&& name, Ref<Properties> bag);

    /// A new list with deep copies of the items.
    [[nodiscard]] Ref<Properties> copy(size_t depth = 0) const;

    Items items;

private:
    bool dropReference() { return references_.fetch_sub(1, std::memory_order_acq_rel) == 1; }

    std::atomic<uint32_t> references_{1};
    Properties* nextToFree_ = nullptr;  ///< Chains the lists that one Release still has to free.
};

/// One named item: a sub-bag, a binary value or a text. Every list that holds it has one reference.
class Property {
public:
    Property(wstr&& itemName, wstr&& itemValue, Ref<Properties> subBag = {});

    void AddRef() { references_.fetch_add(1, std::memory_order_relaxed); }
    void Release() {
        if (references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
    }

    [[nodiscard]] bool isShared() const { return references_.load(std::memory_order_acquire) != 1; }
    [[nodiscard]] bool isBag() const { return static_cast<bool>(bag); }
    [[nodiscard]] bool isBinary() const { return value.sizeBinary() != 0; }

    /// The bytes of a binary value; empty for any other item.
    [[nodiscard]] ByteView bytes() const { return byteView(value.c_str(), value.sizeBinary()); }

    /// Whether looking up `wanted` finds this item.
    [[nodiscard]] bool isCalled(std::wstring_view wanted) const;

    /// Makes this a value item. The new value may lie in the old one or in the sub-bag that is given up.
    template <typename Text>
    void setValue(const Text& text) {
        value = text;
        bag.reset();
    }

    void setBag(Ref<Properties> subBag);

    wstr name;
    wstr value;           ///< Empty while there is a sub-bag.
    Ref<Properties> bag;  ///< Null unless the item is a sub-bag.

private:
    std::atomic<uint32_t> references_{1};
};

/// The characters that a text form of a bag starts out with room for.
constexpr size_t kTextFormReserve = 2048;

/// The depth of a sub-bag of a list at `depth`; the bag itself is at 0. Throws beyond PropertyBag::kMaxDepth.
size_t deeper(size_t depth);

/// Whether a sub-bag lies `depth` levels below the list, or deeper. Looks no further down than that, and never throws.
[[nodiscard]] bool reachesDepth(const Properties& list, size_t depth);

/// A value that holds exactly these bytes; an empty text when there are none.
wstr binaryValue(const void* data, size_t bytes);

}  // namespace CORE
