// Reading items by name and by position, and walking the items of one name.
#include <relaymesh/coreexception.h>
#include <relaymesh/property_bag.h>

#include "libs/common/bags/properties.h"

namespace CORE {
namespace {

[[noreturn]] void throwMissing(const wchar_t* name, const wchar_t* complaint) {
    wstr text(L"PropertyBag: name '");
    text << name << complaint;
    throw coreException(text.c_str());
}

/// Null if the name is missing or names a sub-bag.
const wstr* findValue(const Properties& list, const wchar_t* name) {
    const Property* item = list.find(name);
    return item && !item->isBag() ? &item->value : nullptr;
}

/// Null if the name is missing or names a value.
Properties* findSubBag(const Properties& list, const wchar_t* name) {
    const Property* item = list.find(name);
    return item ? item->bag.get() : nullptr;
}

const wstr& requireValue(const Properties& list, const wchar_t* name) {
    const wstr* value = findValue(list, name);
    if (!value) throwMissing(name, L"' does not exist as string");
    return *value;
}

const wstr& requireValue(const Properties& list, size_t index) {
    const Property& item = list.at(index);
    if (item.isBag()) throw coreException(L"PropertyBag: index is not a string");
    return item.value;
}

PropertyBag handleOn(Properties* subBag) {
    return subBag ? PropertyBag{subBag} : PropertyBag{};
}

void handOut(ByteView content, void** data, size_t* bytes) {
    *data = content.empty() ? nullptr : const_cast<uint8_t*>(content.data());
    *bytes = content.size();
}

enum class Kind : bool { value, bag };

/// One more than the index of the next item of that name and kind; 0 if there is none.
size_t findNext(const Properties& list, const wchar_t* name, Kind kind, size_t start) {
    for (size_t at = list.indexOf(name, start); at != Properties::kNotFound; at = list.indexOf(name, at + 1)) {
        if (list.items[at]->isBag() == (kind == Kind::bag)) return at + 1;
    }
    return 0;
}

}  // namespace

bool PropertyBag::contains(const wchar_t* name) const {
    return list_->find(name) != nullptr;
}

bool PropertyBag::isBag(const wchar_t* name) const {
    return findSubBag(*list_, name) != nullptr;
}

bool PropertyBag::isBinary(const wchar_t* name) const {
    const Property* item = list_->find(name);
    return item && item->isBinary();
}

wstr PropertyBag::get(const wchar_t* name, const wchar_t* fallback) const {
    const wstr* value = findValue(*list_, name);
    return value ? wstr(*value) : wstr(fallback);
}

int PropertyBag::getInt(const wchar_t* name, int fallback) const {
    const wstr* value = findValue(*list_, name);
    return value ? value->toInt(true) : fallback;
}

int64_t PropertyBag::getInt64(const wchar_t* name, int64_t fallback) const {
    const wstr* value = findValue(*list_, name);
    return value ? value->toInt64(true) : fallback;
}

bool PropertyBag::getBool(const wchar_t* name, bool fallback) const {
    const wstr* value = findValue(*list_, name);
    return value ? value->toBool() : fallback;
}

wstr PropertyBag::get(const wchar_t* name) const {
    return requireValue(*list_, name);
}

int PropertyBag::getInt(const wchar_t* name) const {
    return requireValue(*list_, name).toInt(true);
}

int64_t PropertyBag::getInt64(const wchar_t* name) const {
    return requireValue(*list_, name).toInt64(true);
}

bool PropertyBag::getBool(const wchar_t* name) const {
    return requireValue(*list_, name).toBool();
}

const wchar_t* PropertyBag::getPtr(const wchar_t* name) const {
    const wstr* value = findValue(*list_, name);
    return value ? value->c_str() : nullptr;
}

ByteView PropertyBag::getBinary(const wchar_t* name) const {
    const Property* item = list_->find(name);
    if (!item || item->isBag()) return {};
    if (item->isBinary()) return item->bytes();
    return byteView(item->value.c_str(), (item->value.length() + 1) * sizeof(wchar_t));
}

void PropertyBag::getBinary(const wchar_t* name, void** data, size_t* bytes) const {
    handOut(getBinary(name), data, bytes);
}

PropertyBag PropertyBag::getBag(const wchar_t* name) const {
    return handleOn(findSubBag(*list_, name));
}

PropertyBag* PropertyBag::getBagPtr(const wchar_t* name) const {
    Properties* subBag = findSubBag(*list_, name);
    if (!subBag) throwMissing(name, L"' does not exist as bag");
    return new PropertyBag{subBag};
}

bool PropertyBag::isBag(size_t index) const {
    return list_->at(index).isBag();
}

bool PropertyBag::isBinary(size_t index) const {
    return list_->at(index).isBinary();
}

wstr PropertyBag::getName(size_t index) const {
    return list_->at(index).name;
}

const wchar_t* PropertyBag::getNamePtr(size_t index) const {
    return list_->at(index).name.c_str();
}

wstr PropertyBag::get(size_t index) const {
    return requireValue(*list_, index);
}

const wchar_t* PropertyBag::getPtr(size_t index) const {
    return requireValue(*list_, index).c_str();
}

void PropertyBag::getBinary(size_t index, void** data, size_t* bytes) const {
    handOut(list_->at(index).bytes(), data, bytes);
}

PropertyBag PropertyBag::getBag(size_t index) const {
    return handleOn(list_->at(index).bag.get());
}

PropertyBag* PropertyBag::getBagPtr(size_t index) const {
    if (index >= size() || !isBag(index)) throw coreException(L"PropertyBag: index is out of range or not a bag");
    return new PropertyBag{list_->items[index]->bag.get()};
}

size_t PropertyBag::getNext(const wchar_t* name, wstr& value, size_t start) const {
    const size_t next = findNext(*list_, name, Kind::value, start);
    if (next != 0) value = list_->items[next - 1]->value;
    return next;
}

size_t PropertyBag::getNextBag(const wchar_t* name, PropertyBag& bag, size_t start) const {
    const size_t next = findNext(*list_, name, Kind::bag, start);
    if (next != 0) bag.share(*list_->items[next - 1]->bag);
    return next;
}

size_t PropertyBag::getNextBagPtr(const wchar_t* name, PropertyBag** bag, size_t start) const {
    const size_t next = findNext(*list_, name, Kind::bag, start);
    if (next != 0) *bag = getBagPtr(next - 1);
    return next;
}

}  // namespace CORE
