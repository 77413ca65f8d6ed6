/// The name of one generation of a key, and its text form: [shared##]name[#generation].
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/property_bag.h>

#include <cstdint>

namespace CORE {

enum class KeyNameSpace : uint32_t {
    Local = 0,   ///< a key of this process
    Shared = 1,  ///< a key that another process has published
};

/// A plain value: `KeyName{.name = L"Master", .gen = 1}`.
struct KeyName {
    KeyNameSpace nameSpace = KeyNameSpace::Local;
    wstr name;
    /// 0 stands for the current generation in a look-up and for the next one in an addition.
    uint32_t gen = 0;

    /// Leaves `nameSpace` and `gen` as they are unless the text has its own. A failure is explained in `errors`.
    bool parse(const wstr& text, bool allowNamespace, bool allowEmpty, PropertyBag* errors);
    [[nodiscard]] wstr format() const;

    [[nodiscard]] bool isShared() const { return nameSpace == KeyNameSpace::Shared; }
};

/// Whether a name from outside can be one component of a registry path: not empty, no backslash, no NUL.
[[nodiscard]] bool isStorableName(const wstr& name);

}  // namespace CORE
