// What the two halves of a stand-in share. The host half sees a 32-bit wchar_t and a 64-bit long, so only bytes and
// fixed-width integers cross.
#pragma once

#include <cstdint>

/// Starts the line that declares a function of the host half, which exports it. Call it through RMX_HOST.
#define RMX_HOST_FUNCTION extern "C" __attribute__((ms_abi))

namespace standin {

struct HostBytes {
    const uint8_t* data;
    uint64_t size;
};

}  // namespace standin
