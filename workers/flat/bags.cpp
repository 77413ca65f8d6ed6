// The flat interface: property bags.
#include <relaymesh/property_bag.h>
#include <relaymesh/rmx.h>

using namespace CORE;

namespace {

// The result is a block of its own from rmx_strdup, independent of the bag. The caller gives it
// back with rmx_free.
wchar_t* copyOf(const wstr& text) {
    return rmx_strdup(text.c_str());
}

// Unsigned numbers go into the bag as decimal text. With a 32-bit int, 4294967295 is kept as those
// ten digits, where a pass through rmx_bagAddInt would turn it into -1.
wstr textOf(unsigned long number) {
    return wstr::printf(L"%lu", number);
}

}  // namespace

RmxBag* rmx_bagAlloc() {
    try {
        return new PropertyBag;
    } catch (...) {
        // No exception may cross into a C caller, so a failed construction shows as null and has
        // to be checked for.
        return nullptr;
    }
}

void rmx_bagAddRef(RmxBag* bag) {
    bag->AddRef();
}

void rmx_bagRelease(RmxBag* bag) {
    // Null is accepted here, though not by rmx_bagAddRef, so a caller can release a handle that
    // was never filled.
    if (bag) bag->Release();
}

void rmx_bagAttach(RmxBag* bag, RmxBag* other) {
    bag->attach(*other);
}

void rmx_bagCopy(RmxBag* bag, RmxBag* other) {
    *bag = *other;
}

void rmx_bagClear(RmxBag* bag) {
    bag->clear();
}

size_t rmx_bagSize(RmxBag* bag) {
    return bag->size();
}

int rmx_bagContains(RmxBag* bag, const wchar_t* name) {
    return bag->contains(name);
}

int rmx_bagIsBag(RmxBag* bag, const wchar_t* name) {
    return bag->isBag(name);
}

void rmx_bagAdd(RmxBag* bag, const wchar_t* name, const wchar_t* value) {
    bag->add(name, value);
}

void rmx_bagAddBOOL(RmxBag* bag, const wchar_t* name, int value) {
    bag->addInt(name, value);
}

void rmx_bagAddInt(RmxBag* bag, const wchar_t* name, int value) {
    bag->addInt(name, value);
}

void rmx_bagAddInt64(RmxBag* bag, const wchar_t* name, int64_t value) {
    bag->addInt64(name, value);
}

void rmx_bagAddULong(RmxBag* bag, const wchar_t* name, unsigned long value) {
    bag->add(name, textOf(value));
}

void rmx_bagAddBag(RmxBag* bag, const wchar_t* name, RmxBag* sub) {
    // Asks the parent to keep the sub-bag itself and not a copy of it.
    bag->addBag(name, sub, /*copy=*/false);
}

void rmx_bagSet(RmxBag* bag, const wchar_t* name, const wchar_t* value) {
    bag->set(name, value);
}

void rmx_bagSetBOOL(RmxBag* bag, const wchar_t* name, int value) {
    // Any value but 0 counts as true, so 2 is stored just like 1.
    bag->setBool(name, value != 0);
}

void rmx_bagSetInt(RmxBag* bag, const wchar_t* name, int value) {
    bag->setInt(name, value);
}

void rmx_bagSetInt64(RmxBag* bag, const wchar_t* name, int64_t value) {
    bag->setInt64(name, value);
}

void rmx_bagSetULong(RmxBag* bag, const wchar_t* name, unsigned long value) {
    bag->set(name, textOf(value));
}

void rmx_bagSetBag(RmxBag* bag, const wchar_t* name, RmxBag* sub) {
    bag->setBag(name, sub, /*copy=*/false);
}

const wchar_t* rmx_bagGet(RmxBag* bag, const wchar_t* name) {
    // A missing name reads as empty text, so the result is never null. It is not the caller's to
    // free; rmx_bagGetDUP gives a copy that is.
    const wchar_t* value = bag->getPtr(name);
    return value ? value : L"";
}

wchar_t* rmx_bagGetDUP(RmxBag* bag, const wchar_t* name) {
    // Null has already been replaced by empty text, so a missing name still yields a block that
    // must be freed. Null here means that the allocation failed.
    return rmx_strdup(rmx_bagGet(bag, name));
}

int rmx_bagGetBOOL(RmxBag* bag, const wchar_t* name) {
    return bag->getBool(name, false);
}

int rmx_bagGetInt(RmxBag* bag, const wchar_t* name) {
    return bag->getInt(name, 0);
}

int64_t rmx_bagGetInt64(RmxBag* bag, const wchar_t* name) {
    return bag->getInt64(name, 0);
}

unsigned long rmx_bagGetULong(RmxBag* bag, const wchar_t* name) {
    // Reads back the decimal text that textOf wrote; a missing name is converted as empty text.
    return bag->get(name, L"").toUInt();
}

RmxBag* rmx_bagGetBag(RmxBag* bag, const wchar_t* name) {
    // The test comes first so that a name without a sub-bag gives a new empty bag. That bag is not
    // linked to the parent: values put into it do not show up there.
    return bag->isBag(name) ? bag->getBagPtr(name) : new PropertyBag;
}

size_t rmx_bagGetNext(RmxBag* bag, const wchar_t* name, wchar_t** value, size_t start) {
    wstr found;
    // A result of 0 ends the search and sets the value to null. Otherwise the caller passes the
    // result back as `start` to go on, and frees each value it was given.
    const size_t next = bag->getNext(name, found, start);
    *value = next != 0 ? copyOf(found) : nullptr;
    return next;
}

// Clears the output before the search, so it holds null when no sub-bag is found.
size_t rmx_bagGetNextBag(RmxBag* bag, const wchar_t* name, RmxBag** sub, size_t start) {
    *sub = nullptr;
    return bag->getNextBagPtr(name, sub, start);
}

void rmx_bagRemove(RmxBag* bag, const wchar_t* name) {
    bag->remove(name);
}

void rmx_bagRemoveAll(RmxBag* bag, const wchar_t* name) {
    bag->remove(name, /*all=*/true);
}

int rmx_bagIsBagIndex(RmxBag* bag, size_t index) {
    return bag->isBag(index);
}

const wchar_t* rmx_bagGetIndex(RmxBag* bag, size_t index) {
    // Unlike rmx_bagGet, this passes on whatever the bag returns, null included.
    return bag->getPtr(index);
}

wchar_t* rmx_bagGetIndexDUP(RmxBag* bag, size_t index) {
    return rmx_strdup(bag->getPtr(index));
}

const wchar_t* rmx_bagGetName(RmxBag* bag, size_t index) {
    return bag->getNamePtr(index);
}

wchar_t* rmx_bagGetNameDUP(RmxBag* bag, size_t index) {
    return rmx_strdup(bag->getNamePtr(index));
}

int rmx_bagGetBOOLIndex(RmxBag* bag, size_t index) {
    return bag->get(index).toBool();
}

int rmx_bagGetIntIndex(RmxBag* bag, size_t index) {
    return bag->get(index).toInt();
}

int64_t rmx_bagGetInt64Index(RmxBag* bag, size_t index) {
    return bag->get(index).toInt64();
}

unsigned long rmx_bagGetULongIndex(RmxBag* bag, size_t index) {
    return bag->get(index).toUInt();
}

RmxBag* rmx_bagGetBagIndex(RmxBag* bag, size_t index) {
    // As in rmx_bagGetBag, an entry that is no sub-bag gives a new bag outside the parent.
    return bag->isBag(index) ? bag->getBagPtr(index) : new PropertyBag;
}

void rmx_bagRemoveIndex(RmxBag* bag, size_t index) {
    bag->remove(index);
}

void rmx_bagSetError(RmxBag* bag, unsigned long code, const wchar_t* text) {
    bag->setError(code, text);
}

void rmx_bagSetErrorText(RmxBag* bag, const wchar_t* text) {
    bag->setError(text);
}

unsigned long rmx_bagGetError(RmxBag* bag) {
    return bag->getError();
}

wchar_t* rmx_bagGetErrorText(RmxBag* bag) {
    return copyOf(bag->getErrorText());
}

wchar_t* rmx_bagFormatError(RmxBag* bag) {
    return copyOf(bag->formatError());
}

wchar_t* rmx_bagFlatten(RmxBag* bag) {
    // A null bag gives a copy of empty text, so the caller can free the result in either case.
    return copyOf(bag ? bag->flattenForDisplay() : wstr{});
}
