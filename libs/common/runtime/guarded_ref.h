/// `GuardedRef`: a reference that some threads replace while others read it.
#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/ref.h>

#include <utility>

namespace CORE {

template <class T>
class GuardedRef {
public:
    /// A reference of the caller's own, which stays good when this one is replaced.
    [[nodiscard]] Ref<T> get() const {
        const coresync lock{lock_};
        return object_;
    }

    /// Returns the previous reference.
    Ref<T> exchange(Ref<T> object) {
        const coresync lock{lock_};
        return std::exchange(object_, std::move(object));
    }

private:
    mutable corecritsec lock_;
    Ref<T> object_;
};

}  // namespace CORE
