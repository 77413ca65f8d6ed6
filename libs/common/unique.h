#pragma once

#include <relaymesh/api.h>

#include <cstdint>
#include <type_traits>
#include <utility>

namespace CORE {

/// The one owner of a handle. `Close` is any function of the handle; `kNone` is the value, as an integer, that
/// stands for no handle. Closing leaves the thread's last error as it was, so a failure can be reported after the
/// owners have gone.
template <class Handle, auto Close, intptr_t kNone = 0>
class Unique {
public:
    constexpr Unique() noexcept = default;
    explicit Unique(Handle handle) noexcept : handle_{handle} {}
    Unique(Unique&& other) noexcept : handle_{other.release()} {}
    Unique& operator=(Unique&& other) noexcept {
        reset(other.release());
        return *this;
    }
    ~Unique() { reset(); }

    Handle get() const noexcept { return handle_; }
    explicit operator bool() const noexcept { return handle_ != none(); }

    Handle operator->() const noexcept
        requires std::is_pointer_v<Handle>
    {
        return handle_;
    }

    /// For a function that returns the handle through a pointer; closes the present one first.
    Handle* put() noexcept {
        reset();
        return &handle_;
    }

    [[nodiscard]] Handle release() noexcept { return std::exchange(handle_, none()); }

    void reset(Handle handle = none()) noexcept {
        const Handle old = std::exchange(handle_, handle);
        if (old == none()) return;
        const DWORD error = GetLastError();
        Close(old);
        SetLastError(error);
    }

private:
    static constexpr Handle none() noexcept {
        if constexpr (kNone == 0) {
            return Handle{};
        } else {
            return (Handle)kNone;  // a pointer for some handles, an integer for others
        }
    }

    Handle handle_ = none();
};

using UniqueHandle = Unique<HANDLE, CloseHandle>;
using UniqueFile = Unique<HANDLE, CloseHandle, -1>;
using UniqueFind = Unique<HANDLE, FindClose, -1>;
using UniqueKey = Unique<HKEY, RegCloseKey>;
using UniqueModule = Unique<HMODULE, FreeLibrary>;
using UniqueSocket = Unique<SOCKET, closesocket, -1>;
using UniqueView = Unique<void*, UnmapViewOfFile>;
using UniqueSid = Unique<PSID, FreeSid>;

/// Pages of `VirtualAlloc`, reserved or committed, released whole.
inline void releasePages(void* pages) {
    VirtualFree(pages, 0, MEM_RELEASE);
}
using UniquePages = Unique<void*, releasePages>;

/// Memory that a Windows function took from LocalAlloc.
template <class T>
using UniqueLocal = Unique<T*, LocalFree>;

}  // namespace CORE
