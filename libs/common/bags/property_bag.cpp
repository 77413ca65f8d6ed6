// The handle, and what works on a bag as a whole: sharing, copying, comparing and merging.
#include <relaymesh/property_bag.h>

#include "libs/common/bags/properties.h"
#include "libs/common/scope_exit.h"

#include <algorithm>
#include <cstdarg>
#include <utility>

namespace CORE {
namespace {

struct Comparison {
    bool caseSensitiveValues;
    bool ordered;

    [[nodiscard]] bool sameLists(const Properties& mine, const Properties& theirs, size_t depth) const {
        if (mine.items.size() != theirs.items.size()) return false;
        for (size_t index = 0; index < mine.items.size(); ++index) {
            const Property& item = *mine.items[index];
            const Property* partner = partnerOf(item, index, theirs);
            if (!partner || !sameContent(item, *partner, depth)) return false;
        }
        return true;
    }

    [[nodiscard]] const Property* partnerOf(const Property& item, size_t index, const Properties& theirs) const {
        if (!ordered) return theirs.find(item.name.c_str());
        const Property* partner = theirs.items[index].get();
        return item.name.equalsi(partner->name) ? partner : nullptr;
    }

    [[nodiscard]] bool sameContent(const Property& a, const Property& b, size_t depth) const {
        if (a.isBag() || b.isBag()) return a.isBag() && b.isBag() && sameLists(*a.bag, *b.bag, deeper(depth));
        if (a.isBinary() || b.isBinary()) return std::ranges::equal(a.bytes(), b.bytes());
        if (a.value.length() != b.value.length()) return false;
        return caseSensitiveValues ? a.value.equals(b.value) : a.value.equalsi(b.value);
    }
};

void appendNameValue(Properties& list, std::wstring_view text) {
    const size_t equals = std::min(text.find(L'='), text.size());
    list.append(wstr(text.substr(0, equals)), wstr(text.substr(std::min(equals + 1, text.size()))));
}

void mergeItem(Properties& list, const Ref<Property>& item, bool overwrite, bool copyBags) {
    Property* existing = list.find(item->name.c_str());
    if (existing && !overwrite) return;

    if (!item->isBag()) {
        if (existing) {
            existing->setValue(item->value);
        } else {
            list.append(wstr{item->name}, wstr{item->value});
        }
    } else if (existing) {
        existing->setBag(copyBags ? item->bag->copy() : item->bag);
    } else if (copyBags) {
        list.append(wstr{item->name}, item->bag->copy());
    } else {
        list.items.push_back(item);
    }
}

}  // namespace

PropertyBag::PropertyBag() : list_{makeRef<Properties>().detach()} {}

PropertyBag::PropertyBag(const PropertyBag& other) : list_{other.list_->copy().detach()} {}

PropertyBag::PropertyBag(Properties* list) : list_{Ref<Properties>::share(list).detach()} {}

PropertyBag::PropertyBag(const wchar_t* first, ...) : PropertyBag() {
    va_list rest;
    va_start(rest, first);
    const ScopeExit endList{[&] { va_end(rest); }};
    for (const wchar_t* text = first; text; text = va_arg(rest, const wchar_t*)) appendNameValue(*list_, text);
}

PropertyBag::~PropertyBag() {
    list_->Release();
}

long PropertyBag::AddRef() {
    return ++references_;
}

long PropertyBag::Release() {
    const long remaining = --references_;
    if (remaining == 0) delete this;
    return remaining;
}

long PropertyBag::RefCount() const {
    return references_;
}

void PropertyBag::share(Properties& list) {
    list.AddRef();
    std::exchange(list_, &list)->Release();
}

PropertyBag& PropertyBag::operator=(const PropertyBag& other) {
    if (list_ == other.list_) return *this;

    // The copy is complete before the old items go: either bag may lie inside the other.
    const Ref<Properties> copy = other.list_->copy();
    list_->items.swap(copy->items);
    return *this;
}

PropertyBag& PropertyBag::operator&=(const PropertyBag& other) {
    share(*other.list_);
    return *this;
}

void PropertyBag::attach(const PropertyBag& other, const wchar_t* name) {
    if (!name || !*name) {
        *this &= other;
    } else {
        *this &= other.getBag(name);
    }
}

void PropertyBag::detach(bool keep) {
    if (list_->isShared()) {
        share(*(keep ? list_->copy() : makeRef<Properties>()));
    } else if (!keep) {
        clear();
    }
}

void PropertyBag::clear() {
    list_->items.clear();
}

size_t PropertyBag::size() const {
    return list_->items.size();
}

bool PropertyBag::equal(const PropertyBag& other, bool caseSensitiveValues, bool ordered) const {
    return Comparison{caseSensitiveValues, ordered}.sameLists(*list_, *other.list_, 0);
}

void PropertyBag::merge(const PropertyBag* other, bool overwrite, bool copyBags) {
    // By index, and with a reference of its own to each item: the source may be the very list that grows.
    const Properties::Items& source = other->list_->items;
    for (size_t index = 0, count = source.size(); index < count; ++index) {
        mergeItem(*list_, Ref<Property>{source[index]}, overwrite, copyBags);
    }
}

}  // namespace CORE
