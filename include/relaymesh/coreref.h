/// The base of every reference-counted object.
///
/// Ownership: an object starts with one reference, its creator's, and the last `Release` deletes it. One that is a
/// member or lives on the stack keeps that first reference and is simply destroyed. Hold references in `Ref<T>`.
/// Threading: any thread may add and release references; the object is deleted on the thread that releases last.
/// Layer: common
#pragma once

#include <relaymesh/api.h>

#include <atomic>

namespace CORE {

class RMX_API coreref {
public:
    constexpr coreref() noexcept = default;
    /// Copying takes over the count unchanged. A class whose copies are new objects constructs this base afresh.
    coreref(const coreref& other) noexcept;
    coreref& operator=(const coreref& other) noexcept;

    /// Ends the process with "Delete of object with RefCount" if another owner still holds a reference, unless that
    /// check is switched off.
    virtual ~coreref();
    /// Returns the new count.
    virtual long AddRef();
    /// Returns the new count, and deletes the object when that is 0.
    virtual long Release();

    /// A snapshot: other threads may change the count at any moment.
    [[nodiscard]] long RefCount() const noexcept { return refCount_.load(); }

    /// Switches the destructor's check on or off for every object of the process. It is on when the library loads.
    static void CheckForCleanShutdown(bool check) noexcept;
    static bool m_CheckForCleanShutdown;

protected:
    /// For classes that override `Release`.
    std::atomic<long> refCount_{1};
};

}  // namespace CORE
