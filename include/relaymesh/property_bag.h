/// PropertyBag, the ordered bag of named texts, binary values and nested bags that every message carries.
///
/// Layer: common
/// Ownership: a bag is a handle on a counted item list. Copying and assigning copy the items deeply; `attach`, `&=`,
/// `getBag` and adding a bag without `copy` share a list, so that a change through one handle is seen through all. A
/// list must never become its own sub-bag. A handle on the heap is freed by its last `Release`.
/// Threading: the counts are atomic, the items are not locked. Any number of threads may read a list that none changes.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>

namespace CORE {

class Properties;

/// One entry of a bag's binary form. Both numbers are big-endian, and an entry may lie at any address.
struct propSizeEntry {
    /// Characters of the name.
    uint8_t nameLength[2];
    /// Characters of a text; 0x80000000 + the bytes of a binary value; or 0xFFFFFFFF, which opens a sub-bag or, without
    /// a name, closes the innermost one.
    uint8_t valueWord[4];
};

/// Items keep the order in which they were added, and names may repeat. A name is looked up without regard to case, and
/// the first item of that name decides. A null name or value is the empty text. Every argument may point into the bag
/// that it is passed to. Failures are thrown as coreException.
class RMX_API PropertyBag {
public:
    /// How deeply sub-bags may nest. Readers refuse more; writing, copying or comparing a deeper bag throws.
    static constexpr size_t kMaxDepth = 256;

    /// How much the XML form escapes and tolerates. Writer and parser must use the same level.
    enum xmlOptimizeLevel : int {
        xmlFull = 0,      ///< Full escaping; the parser ignores the case of tags and skips blanks and comments.
        xmlRawNames = 1,  ///< Exact tags, and names as they are: they must hold no double quote and no NUL.
        xmlLight = 2,     ///< Exact tags; NUL, "<" and whatever else the parser would misread are escaped.
    };

    // ---- The bag as a whole ----

    PropertyBag();
    PropertyBag(const PropertyBag& other);

    /// Another handle on the list that `props` returned.
    explicit PropertyBag(Properties* list);

    /// One item for each "name=value" text, split at its first "=". The texts end with a null pointer.
    explicit PropertyBag(const wchar_t* first, ...);

    virtual ~PropertyBag();

    /// Count the holders of a handle on the heap; both return the new count.
    virtual long AddRef();
    virtual long Release();
    [[nodiscard]] long RefCount() const;

    /// Replaces the items by a deep copy of `other`'s. The list stays the same, so its sharers see the copy.
    PropertyBag& operator=(const PropertyBag& other);

    /// Lets go of this handle's list and shares `other`'s.
    PropertyBag& operator&=(const PropertyBag& other);

    /// Shares `other`'s list or, given a name, that of its sub-bag; a new empty one if there is no such sub-bag.
    void attach(const PropertyBag& other, const wchar_t* name = nullptr);
    void attach(const PropertyBag* other, const wchar_t* name = nullptr) { attach(*other, name); }

    /// Makes the list private to this handle, with the same items (`keep`) or with none. Sharers are not affected.
    void detach(bool keep);

    /// Removes every item, for all sharers of the list.
    void clear();

    /// The number of items at the top level.
    [[nodiscard]] size_t size() const;

    /// The list, without a new reference. Two handles share their items exactly when this is the same.
    [[nodiscard]] Properties* props() const { return list_; }

    /// Pairs each item with `other`'s item at the same index (`ordered`) or with its first item of the same name.
    [[nodiscard]] bool equal(const PropertyBag& other, bool caseSensitiveValues, bool ordered) const;
    bool operator==(const PropertyBag& other) const { return equal(other, false, false); }
    bool operator!=(const PropertyBag& other) const { return !equal(other, false, false); }

    /// Adds `other`'s items. One whose name is already here is skipped or, with `overwrite`, replaces that item's
    /// value. Sub-bags are copied with `copyBags` and shared without.
    void merge(const PropertyBag* other, bool overwrite, bool copyBags);

    // ---- Adding: the new item always goes to the end ----

    void add(const wstr& name, const wstr& value);
    void add(const wstr& name, const wchar_t* value);
    void add(const wchar_t* name, const wstr& value);
    void add(const wchar_t* name, const wchar_t* value);
    void add(const wstr* name, const wstr* value) { add(*name, *value); }

    /// Takes over the buffer of `value`, which is left empty.
    void addConsume(const wchar_t* name, wstr* value);

    /// Copies the bytes. No bytes give an empty text item.
    void addBinary(const wchar_t* name, const void* data, size_t bytes);

    /// Adds a deep copy of `bag` or, without `copy`, shares its list.
    void addBag(const wchar_t* name, const PropertyBag& bag, bool copy);
    void addBag(const wchar_t* name, const PropertyBag* bag, bool copy) { addBag(name, *bag, copy); }

    /// Numbers are stored as signed decimal text, truth values as "true" or "false".
    void addInt(const wchar_t* name, int value);
    void addInt64(const wchar_t* name, int64_t value);
    void addBool(const wchar_t* name, bool value);

    // ---- Setting: the first item of the name gets the value, whatever it held; without one, as adding ----

    void set(const wstr& name, const wstr& value);
    void set(const wstr& name, const wchar_t* value);
    void set(const wchar_t* name, const wstr& value);
    void set(const wchar_t* name, const wchar_t* value);
    void set(const wstr* name, const wstr* value) { set(*name, *value); }

    /// As `set`, but a new item goes to the front.
    void setFirst(const wstr& name, const wstr& value);

    /// Exchanges buffers: `value` receives the item's previous value, which is empty for a new item.
    void setConsume(const wchar_t* name, wstr* value);

    void setBinary(const wchar_t* name, const void* data, size_t bytes);
    void setBag(const wchar_t* name, const PropertyBag& bag, bool copy);
    void setBag(const wchar_t* name, const PropertyBag* bag, bool copy) { setBag(name, *bag, copy); }
    void setInt(const wchar_t* name, int value);
    void setInt64(const wchar_t* name, int64_t value);
    void setBool(const wchar_t* name, bool value);

    /// Adds one to the item's number, starting a missing item at 1. A sub-bag is left alone.
    void incInt64(const wchar_t* name);

    // ---- Reading by name. Pointers into an item stay valid until it is changed or removed ----

    [[nodiscard]] bool contains(const wchar_t* name) const;
    [[nodiscard]] bool isBag(const wchar_t* name) const;
    [[nodiscard]] bool isBinary(const wchar_t* name) const;

    /// The value; `fallback` if the name is missing or names a sub-bag. Leading zeros do not make a number octal.
    [[nodiscard]] wstr get(const wchar_t* name, const wchar_t* fallback) const;
    [[nodiscard]] int getInt(const wchar_t* name, int fallback) const;
    [[nodiscard]] int64_t getInt64(const wchar_t* name, int64_t fallback) const;
    [[nodiscard]] bool getBool(const wchar_t* name, bool fallback) const;

    /// The value; throws if the name is missing or names a sub-bag.
    wstr get(const wchar_t* name) const;
    int getInt(const wchar_t* name) const;
    int64_t getInt64(const wchar_t* name) const;
    bool getBool(const wchar_t* name) const;

    /// The value's characters; null if the name is missing or names a sub-bag.
    [[nodiscard]] const wchar_t* getPtr(const wchar_t* name) const;

    /// The bytes of a binary value, or the characters of a text with their terminator; otherwise null and 0.
    void getBinary(const wchar_t* name, void** data, size_t* bytes) const;
    [[nodiscard]] std::span<const uint8_t> getBinary(const wchar_t* name) const;

    /// A handle that shares the sub-bag; an unconnected empty bag if there is none.
    [[nodiscard]] PropertyBag getBag(const wchar_t* name) const;

    /// A handle on the heap that shares the sub-bag, for the caller to `Release`; throws if there is none.
    [[nodiscard]] PropertyBag* getBagPtr(const wchar_t* name) const;

    // ---- Reading by position. An index that is not below `size()` throws ----

    [[nodiscard]] bool isBag(size_t index) const;
    [[nodiscard]] bool isBinary(size_t index) const;
    [[nodiscard]] wstr getName(size_t index) const;
    [[nodiscard]] const wchar_t* getNamePtr(size_t index) const;

    /// The value; throws for a sub-bag.
    wstr get(size_t index) const;
    const wchar_t* getPtr(size_t index) const;

    /// The bytes of a binary value; null and 0 for every other item, a text too.
    void getBinary(size_t index, void** data, size_t* bytes) const;

    /// As by name.
    [[nodiscard]] PropertyBag getBag(size_t index) const;
    [[nodiscard]] PropertyBag* getBagPtr(size_t index) const;

    // ---- Walking the items of one name ----
    // Each returns the `start` for the next call, or 0, with its output untouched, when no item is left.

    /// The next value of that name at or after `start`; sub-bags are passed over.
    size_t getNext(const wchar_t* name, wstr& value, size_t start) const;

    /// Makes `bag` share the next sub-bag of that name; values are passed over.
    size_t getNextBag(const wchar_t* name, PropertyBag& bag, size_t start) const;

    /// The same with a new handle on the heap, for the caller to `Release`.
    size_t getNextBagPtr(const wchar_t* name, PropertyBag** bag, size_t start) const;

    // ---- Removing ----

    /// Removes the first item of that name, or `all` of them.
    void remove(const wchar_t* name, bool all = false);
    void remove(size_t index);

    /// As `remove`, but zeroes the item's name and value first. The content of a sub-bag is not wiped.
    void removeAndWipe(const wchar_t* name, bool all = false);

    // ---- The error convention: a failure is a bag that holds only "ErrorCode" and "ErrorText" ----

    /// Replaces the items by the code and the trimmed text; the system's text for the code stands in for an empty one.
    void setError(unsigned long code, const wchar_t* text);

    /// Replaces the items by the text alone.
    void setError(const wchar_t* text);

    /// The code; 0xFFFFFFFF for a text without a code; 0 for no error.
    [[nodiscard]] unsigned long getError() const;

    /// The text, else a text that names the code, else `fallback`.
    [[nodiscard]] wstr getErrorText(const wchar_t* fallback = nullptr) const;

    /// Text and code in one line; "Unspecified error" when there is neither.
    [[nodiscard]] wstr formatError() const;

    // ---- Search and substitution ----
    // A sub-bag matches when, for each item of `criteria`, its value of that name is the same without regard to case. A
    // missing value counts as empty.

    /// Appends every matching sub-bag called `name` to `out`, shared. True if there was one.
    bool getBagsWithProperties(const wchar_t* name, const PropertyBag& criteria, PropertyBag& out) const;

    /// Makes `out` share the first matching sub-bag called `name`. Without a match it shares the last one examined.
    bool getFirstBagWithProperties(const wchar_t* name, const PropertyBag& criteria, PropertyBag& out) const;

    /// The value of `name` (a null `fallback` makes it mandatory) with each "$(key)" replaced by the value of key in
    /// this bag (`fromSelf`), else in its sub-bag `subBagName`, else in `other`; with none of these, references stay. A
    /// missing key throws. A value with an unclosed reference is returned unchanged.
    wstr getWithSubstitute(const wchar_t* name, const wchar_t* fallback, bool fromSelf,
                           const wchar_t* subBagName = nullptr, const PropertyBag* other = nullptr) const;

    // ---- The binary form ----
    // Three areas, each at any address: the entries, depth first; the bytes of the binary values; and the names and
    // texts as little-endian UTF-16 without terminators.

    /// Returns the number of entries and the sizes of the other two areas. Throws for a bag that the form cannot hold:
    /// a name over 65535 characters, a sub-bag without a name, a value or total too large for its field, too deep a
    /// nesting.
    unsigned long flattenSizing(unsigned long& textChars, unsigned long& binaryBytes) const;

    /// Fills areas of the sizes that `flattenSizing` gave. The bag must not change between the two calls.
    void flatten(propSizeEntry* entries, unsigned char* bytes, wchar_t* text) const;

    /// Appends the items that the three areas describe, reading nothing outside them. A malformed form is logged and
    /// gives false; the items before the fault stay.
    bool load(std::span<const uint8_t> entries, std::span<const uint8_t> bytes, std::span<const uint8_t> text);

    /// The same, believing the lengths that the entries announce: only for areas that the caller wrote or has checked.
    bool load(unsigned long count, const propSizeEntry* entries, const unsigned char* bytes, const wchar_t* text);

    // ---- The XML form: <PROPERTYBAG><ITEM name="a">1</ITEM></PROPERTYBAG>, and no text at all for an empty bag ----

    /// The fully escaped form, with or without the root element.
    [[nodiscard]] wstr flatten(bool withRoot = true) const;

    /// Appends the form, with the root element, to `out`.
    void flatten(wstr& out, xmlOptimizeLevel level) const;

    /// Replaces the items by those of the text. An error, logged unless `quiet`, empties the bag and gives false. An
    /// item without a name is an error.
    bool load(const wchar_t* xml, bool quiet = false, xmlOptimizeLevel level = xmlFull);

    // ---- The JSON form: { "a":"1", "c": { "d":"x" } } ----
    // Nothing is escaped, so this form is unfit for untrusted text: a double quote or a brace in a name or value
    // changes its structure. A binary value is written as the word BINARY, which the reader refuses.

    [[nodiscard]] wstr flattenForJson() const;

    /// Replaces the items by those of the text. An error empties the bag and gives false.
    bool loadFromJson(wstr text);

    // ---- Listings for people; `separator` ends each line ----

    /// One indented `name = "value"` line for each item.
    [[nodiscard]] wstr flattenForDisplay(const wchar_t* separator = L"\r\n") const;

    /// One indented `<name>value</name>` line for each item.
    [[nodiscard]] wstr flattenForDisplayXML(const wstr& separator) const;

    // ---- Sources that were not written as bags ----

    /// Appends the values of a registry key as texts and its sub-keys as sub-bags. A value called
    /// "loadFromRegistry_RenameSubKeys" is not copied: it gives its text as the name of all the sub-bags beside it.
    void loadFromRegistry(const wchar_t* path);

    /// Appends the children of an ordinary XML document's root: an element with children as a sub-bag, any other as a
    /// text named by its "name" attribute or its tag. An error, logged unless `quiet`, empties the bag and gives false.
    bool addFromXml(const wchar_t* xml, bool quiet = false);

private:
    /// Takes a reference on `list`, then lets go of the present one.
    void share(Properties& list);

    std::atomic<long> references_{1};
    Properties* list_;  ///< Never null; holds one reference.
};

}  // namespace CORE
