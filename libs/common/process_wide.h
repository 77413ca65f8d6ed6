#pragma once

#include <cstddef>
#include <new>
#include <utility>

namespace CORE {

/// Remembers the order in which the process-wide objects were constructed.
class ProcessWideBase {
public:
    /// Destroys them all, the last one first.
    static void destroyAll() noexcept {
        while (ProcessWideBase* object = last_) {
            last_ = object->previous_;
            object->destroy_(*object);
        }
    }

protected:
    using Destroy = void(ProcessWideBase&) noexcept;

    void enlist(Destroy* destroy) noexcept {
        destroy_ = destroy;
        previous_ = std::exchange(last_, this);
    }

private:
    static inline constinit ProcessWideBase* last_ = nullptr;
    ProcessWideBase* previous_ = nullptr;
    Destroy* destroy_ = nullptr;
};

/// Room for an object that lives as long as the library is loaded. It is constant-initialised and has no destructor,
/// so the compiler decides nothing about order: dll/process_objects.cpp constructs each one in its turn.
template <class T>
class ProcessWide : ProcessWideBase {
public:
    template <class... Args>
    T& construct(Args&&... args) {
        T* object = ::new (storage_) T(std::forward<Args>(args)...);
        enlist([](ProcessWideBase& self) noexcept { static_cast<ProcessWide&>(self)->~T(); });
        return *object;
    }

    T* get() noexcept { return std::launder(reinterpret_cast<T*>(storage_)); }
    T* operator->() noexcept { return get(); }
    T& operator*() noexcept { return *get(); }

private:
    alignas(T) std::byte storage_[sizeof(T)]{};
};

}  // namespace CORE
