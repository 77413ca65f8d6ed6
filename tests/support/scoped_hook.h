#pragma once

#include <type_traits>
#include <utility>

namespace support {

/// Puts a hook in place for one scope.
template <class Hook>
class ScopedHook {
public:
    ScopedHook(Hook& hook, std::type_identity_t<Hook> value) : hook_{hook}, before_{std::exchange(hook, value)} {}
    ~ScopedHook() { hook_ = before_; }

private:
    Hook& hook_;
    const Hook before_;
};

}  // namespace support
