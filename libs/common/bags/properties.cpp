#include "libs/common/bags/properties.h"

#include <relaymesh/coreexception.h>
#include <relaymesh/property_bag.h>

#include <algorithm>
#include <utility>

namespace CORE {
namespace {

/// Most bags hold a few items; starting here spares them the first reallocations.
constexpr size_t kInitialCapacity = 8;

void appendItem(Properties::Items& items, Ref<Property> item) {
    if (items.capacity() == 0) items.reserve(kInitialCapacity);
    items.push_back(std::move(item));
}

}  // namespace

Property::Property(wstr&& itemName, wstr&& itemValue, Ref<Properties> subBag)
    : name{std::move(itemName)}, value{std::move(itemValue)}, bag{std::move(subBag)} {}

bool Property::isCalled(std::wstring_view wanted) const {
    // The collation passes over NUL, but a name that holds one must not answer to another.
    return name.length() == wanted.size() && name.equalsi(wanted) && name.find(L'\0') == wstr::npos;
}

void Property::setBag(Ref<Properties> subBag) {
    value.clear();
    bag = std::move(subBag);
}

void Properties::Release() {
    if (!dropReference()) return;

    Properties* pending = this;
    while (pending) {
        Properties* list = std::exchange(pending, pending->nextToFree_);
        for (Ref<Property>& item : list->items) {
            Properties* subBag = item->isShared() ? nullptr : item->bag.detach();
            if (subBag && subBag->dropReference()) subBag->nextToFree_ = std::exchange(pending, subBag);
            item.reset();
        }
        delete list;
    }
}

void Properties::requireIndex(size_t index) const {
    if (index >= items.size()) throw coreException(L"PropertyBag: index is out of range");
}

const Property& Properties::at(size_t index) const {
    requireIndex(index);
    return *items[index];
}

size_t Properties::indexOf(const wchar_t* name, size_t start) const {
    const TextView<wchar_t> wanted{name};
    for (size_t index = start; index < items.size(); ++index) {
        if (items[index]->isCalled(wanted)) return index;
    }
    return kNotFound;
}

Property* Properties::find(const wchar_t* name) const {
    const size_t index = indexOf(name);
    return index == kNotFound ? nullptr : items[index].get();
}

void Properties::append(wstr&& name, wstr&& value) {
    appendItem(items, makeRef<Property>(std::move(name), std::move(value)));
}

void Properties::append(wstr&& name, Ref<Properties> bag) {
    appendItem(items, makeRef<Property>(std::move(name), wstr{}, std::move(bag)));
}

Ref<Properties> Properties::copy(size_t depth) const {
    auto result = makeRef<Properties>();
    result->items.reserve(items.size());
    for (const Ref<Property>& item : items) {
        Ref<Properties> subBag = item->isBag() ? item->bag->copy(deeper(depth)) : Ref<Properties>{};
        result->items.push_back(makeRef<Property>(wstr{item->name}, wstr{item->value}, std::move(subBag)));
    }
    return result;
}

size_t deeper(size_t depth) {
    if (depth >= PropertyBag::kMaxDepth) throw coreException(L"PropertyBag: sub bags are nested too deeply");
    return depth + 1;
}

bool reachesDepth(const Properties& list, size_t depth) {
    if (depth == 0) return true;
    return std::ranges::any_of(
        list.items, [&](const Ref<Property>& item) { return item->isBag() && reachesDepth(*item->bag, depth - 1); });
}

wstr binaryValue(const void* data, size_t bytes) {
    wstr value;
    if (bytes != 0) value.setBinary(data, bytes);
    return value;
}

}  // namespace CORE
