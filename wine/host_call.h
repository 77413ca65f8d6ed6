// Calling the host half of a stand-in (wine/host), which lies beside this module as relaymesh_host.dll.so.
#pragma once

#include <type_traits>

#include "libs/common/bytes.h"
#include "wine/host/interface.h"
#include "wine/host/tls.h"

/// The host's function that a header in wine/host declares: RMX_HOST(tlsClose)(session). When the host library cannot
/// be loaded, which is said once on standard error, it is a function that does nothing and returns a failure: null,
/// false, zero or TlsStep::Failed.
#define RMX_HOST(name)                                                              \
    [] {                                                                            \
        static const auto function = standin::hostFunction<decltype(&name)>(#name); \
        return function;                                                            \
    }()

namespace standin {

/// The host's function of that name, or null when the host library cannot be loaded. Ends the process when the
/// library is there but lacks the function: then it is not the one that this module was built with.
void* hostExport(const char* name);

template <typename Result>
inline constexpr Result kFailure{};
template <>
inline constexpr TlsStep kFailure<TlsStep> = TlsStep::Failed;

template <typename Function>
struct Failing;

template <typename Result, typename... Arguments>
struct Failing<Result (*)(Arguments...)> {
    static Result call(Arguments...) {
        if constexpr (!std::is_void_v<Result>) return kFailure<Result>;
    }
};

template <typename Function>
Function hostFunction(const char* name) {
    void* const address = hostExport(name);
    return address ? reinterpret_cast<Function>(address) : &Failing<Function>::call;
}

inline HostBytes toHost(CORE::ByteView bytes) {
    return {bytes.data(), bytes.size()};
}

inline CORE::ByteView fromHost(HostBytes bytes) {
    return {bytes.data, bytes.size};
}

}  // namespace standin
