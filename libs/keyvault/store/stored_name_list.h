/// Key names that a store remembers in one text value of its module's key, separated by commas. Case is ignored.
/// Whoever owns a list guards it.
#pragma once

#include <relaymesh/corestring.h>

namespace CORE {

class StoredNameList {
public:
    /// An empty list. `valueName` is a literal.
    explicit StoredNameList(const wchar_t* valueName) : valueName_{valueName} {}

    /// A missing value is an empty list.
    void read(const wstr& module);

    [[nodiscard]] bool contains(const wstr& name) const;

    /// Writes the list with the name in it. A failure is logged and changes nothing.
    bool add(const wstr& name);

    /// Puts the name in the list in memory only, for a later `save`.
    void remember(const wstr& name);
    /// Writes what `remember` added. A failure is logged, and the names wait for the next call.
    bool save();

private:
    const wchar_t* valueName_;
    wstr path_;
    wstr text_;
    bool unsaved_ = false;
};

}  // namespace CORE
