#pragma once

#include <memory>

namespace standin {

template <auto Free>
struct FreeWith {
    void operator()(auto* object) const { Free(object); }
};

/// The owner of an OpenSSL object: Owned<X509, X509_free>.
template <class T, auto Free>
using Owned = std::unique_ptr<T, FreeWith<Free>>;

}  // namespace standin
