/// A counted reference to any object that has `AddRef` and `Release`.
/// Ownership: a non-null Ref owns exactly one reference. Threading: like a pointer, one Ref is not to be changed
/// while another thread reads it; different Refs to one object are independent.
/// Layer: common
#pragma once

#include <concepts>
#include <cstddef>
#include <utility>

namespace CORE {

template <class T>
class Ref {
public:
    constexpr Ref() noexcept = default;
    constexpr Ref(std::nullptr_t) noexcept {}

    /// Takes over a reference that the caller owns, such as the first one of a new object.
    [[nodiscard]] static Ref adopt(T* object) noexcept { return Ref{object}; }

    /// Takes a reference of its own to an object that somebody else keeps alive meanwhile.
    [[nodiscard]] static Ref share(T* object) noexcept {
        if (object) object->AddRef();
        return Ref{object};
    }

    Ref(const Ref& other) noexcept : Ref{share(other.object_)} {}
    Ref(Ref&& other) noexcept : object_{other.detach()} {}

    template <class U>
        requires std::convertible_to<U*, T*>
    Ref(Ref<U> other) noexcept : object_{other.detach()} {}

    Ref& operator=(Ref other) noexcept {
        std::swap(object_, other.object_);
        return *this;
    }

    ~Ref() { reset(); }

    void reset() noexcept {
        if (T* object = detach()) object->Release();
    }

    /// Hands the reference to the caller.
    [[nodiscard]] T* detach() noexcept { return std::exchange(object_, nullptr); }

    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

    friend bool operator==(const Ref& a, const Ref& b) noexcept { return a.object_ == b.object_; }
    friend bool operator==(const Ref& a, const T* b) noexcept { return a.object_ == b; }

private:
    explicit Ref(T* object) noexcept : object_{object} {}

    T* object_ = nullptr;
};

template <class T, class... Args>
[[nodiscard]] Ref<T> makeRef(Args&&... args) {
    return Ref<T>::adopt(new T(std::forward<Args>(args)...));
}

}  // namespace CORE
