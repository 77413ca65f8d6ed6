/// The rules that events, mutexes and sections share for their kernel name and security.
#pragma once

#include <relaymesh/coreosver.h>
#include <relaymesh/coresecurity.h>

namespace CORE {

/// The name and attributes to pass to a create call. An object without a name gets neither default.
class NamedObject {
public:
    NamedObject(const char* name, bool global, SECURITY_ATTRIBUTES* sa)
        : name_(name && global ? coreosver::globalName(name) : mstr(name)), named_(name != nullptr), given_(sa) {}

    [[nodiscard]] const char* kernelName() const noexcept { return named_ ? name_.c_str() : nullptr; }
    [[nodiscard]] SECURITY_ATTRIBUTES* attributes() { return given_ || !named_ ? given_ : default_.attr(); }

private:
    mstr name_;
    bool named_;
    SECURITY_ATTRIBUTES* given_;
    coreSystemLocal default_;
};

}  // namespace CORE
