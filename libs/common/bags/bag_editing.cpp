// Adding, setting and removing items.
#include <relaymesh/property_bag.h>

#include "libs/common/bags/properties.h"

#include <utility>

namespace CORE {
namespace {

const wchar_t* truthText(bool value) {
    return value ? L"true" : L"false";
}

Ref<Properties> subBagFrom(const PropertyBag& bag, bool copy) {
    return copy ? bag.props()->copy() : Ref<Properties>::share(bag.props());
}

template <typename Name, typename Value>
void setItem(Properties& list, const Name& name, const Value& value) {
    if (Property* item = list.find(name)) {
        item->setValue(value);
    } else {
        list.append(wstr(name), wstr(value));
    }
}

enum class Wipe : bool { no, yes };

void removeItems(Properties& list, const wchar_t* name, bool all, Wipe wipe) {
    const size_t first = list.indexOf(name);
    if (first == Properties::kNotFound) return;

    const auto giveUp = [wipe](Property& item) {
        if (wipe == Wipe::no) return;
        item.name.clearAndWipe();
        item.value.clearAndWipe();
    };
    if (!all) {
        giveUp(*list.items[first]);
        list.items.erase(list.items.begin() + static_cast<ptrdiff_t>(first));
        return;
    }

    // The caller's pointer may be the name of an item that is about to go.
    wstr wanted(name);
    std::erase_if(list.items, [&](const Ref<Property>& item) {
        if (!item->isCalled(wanted.view())) return false;
        giveUp(*item);
        return true;
    });
    if (wipe == Wipe::yes) wanted.clearAndWipe();
}

}  // namespace

void PropertyBag::add(const wstr& name, const wstr& value) {
    list_->append(wstr(name), wstr(value));
}

void PropertyBag::add(const wstr& name, const wchar_t* value) {
    list_->append(wstr(name), wstr(value));
}

void PropertyBag::add(const wchar_t* name, const wstr& value) {
    list_->append(wstr(name), wstr(value));
}

void PropertyBag::add(const wchar_t* name, const wchar_t* value) {
    list_->append(wstr(name), wstr(value));
}

void PropertyBag::addConsume(const wchar_t* name, wstr* value) {
    list_->append(wstr(name), wstr{});
    list_->items.back()->value.swap(*value);
}

void PropertyBag::addBinary(const wchar_t* name, const void* data, size_t bytes) {
    list_->append(wstr(name), binaryValue(data, bytes));
}

void PropertyBag::addBag(const wchar_t* name, const PropertyBag& bag, bool copy) {
    list_->append(wstr(name), subBagFrom(bag, copy));
}

void PropertyBag::addInt(const wchar_t* name, int value) {
    addInt64(name, value);
}

void PropertyBag::addInt64(const wchar_t* name, int64_t value) {
    list_->append(wstr(name), wstr(value));
}

void PropertyBag::addBool(const wchar_t* name, bool value) {
    add(name, truthText(value));
}

void PropertyBag::set(const wstr& name, const wstr& value) {
    setItem(*list_, name, value);
}

void PropertyBag::set(const wstr& name, const wchar_t* value) {
    setItem(*list_, name, value);
}

void PropertyBag::set(const wchar_t* name, const wstr& value) {
    setItem(*list_, name, value);
}

void PropertyBag::set(const wchar_t* name, const wchar_t* value) {
    setItem(*list_, name, value);
}

void PropertyBag::setFirst(const wstr& name, const wstr& value) {
    if (Property* item = list_->find(name.c_str())) {
        item->setValue(value);
    } else {
        list_->items.insert(list_->items.begin(), makeRef<Property>(wstr(name), wstr(value)));
    }
}

void PropertyBag::setConsume(const wchar_t* name, wstr* value) {
    if (Property* item = list_->find(name)) {
        item->value.swap(*value);
        item->bag.reset();
    } else {
        addConsume(name, value);
    }
}

void PropertyBag::setBinary(const wchar_t* name, const void* data, size_t bytes) {
    wstr value = binaryValue(data, bytes);
    setConsume(name, &value);
}

void PropertyBag::setBag(const wchar_t* name, const PropertyBag& bag, bool copy) {
    if (Property* item = list_->find(name)) {
        item->setBag(subBagFrom(bag, copy));
    } else {
        addBag(name, bag, copy);
    }
}

void PropertyBag::setInt(const wchar_t* name, int value) {
    setInt64(name, value);
}

void PropertyBag::setInt64(const wchar_t* name, int64_t value) {
    wstr text(value);
    setConsume(name, &text);
}

void PropertyBag::setBool(const wchar_t* name, bool value) {
    wstr text(truthText(value));
    setConsume(name, &text);
}

void PropertyBag::incInt64(const wchar_t* name) {
    Property* item = list_->find(name);
    if (!item) {
        add(name, L"1");
    } else if (!item->isBag()) {
        // Unsigned, so that the largest number wraps around.
        const uint64_t next = static_cast<uint64_t>(item->value.toInt64(false)) + 1;
        item->setValue(wstr(static_cast<int64_t>(next)));
    }
}

void PropertyBag::remove(const wchar_t* name, bool all) {
    removeItems(*list_, name, all, Wipe::no);
}

void PropertyBag::remove(size_t index) {
    list_->requireIndex(index);
    list_->items.erase(list_->items.begin() + static_cast<ptrdiff_t>(index));
}

void PropertyBag::removeAndWipe(const wchar_t* name, bool all) {
    removeItems(*list_, name, all, Wipe::yes);
}

}  // namespace CORE
