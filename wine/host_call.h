// Calling the host half of a stand-in (wine/host), which lies beside this module as relaymesh_host.dll.so.
#pragma once

#include "libs/common/bytes.h"
#include "wine/host/interface.h"

/// The host's function that a header in wine/host declares: RMX_HOST(tlsClose)(session).
#define RMX_HOST(name)                                                                              \
    [] {                                                                                            \
        static const auto function = reinterpret_cast<decltype(&name)>(standin::hostExport(#name)); \
        return function;                                                                            \
    }()

namespace standin {

void* hostExport(const char* name);

inline HostBytes toHost(CORE::ByteView bytes) {
    return {bytes.data(), bytes.size()};
}

inline CORE::ByteView fromHost(HostBytes bytes) {
    return {bytes.data, bytes.size};
}

}  // namespace standin
