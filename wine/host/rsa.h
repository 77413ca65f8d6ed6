// RSA encryption with every padding. Keys are CryptoAPI PUBLICKEYBLOBs and PRIVATEKEYBLOBs.
#pragma once

#include "wine/host/interface.h"

namespace standin {

enum class RsaPadding : int32_t { None, Pkcs1, Oaep };

struct RsaOperation {
    bool decrypt;
    HostBytes key;
    RsaPadding padding;
    const char* oaepHash;
    HostBytes oaepLabel;
    HostBytes input;
};

/// `output` has room for a modulus, which `size` says on the way in.
RMX_HOST_FUNCTION bool rsaRun(const RsaOperation* operation, uint8_t* output, uint64_t* size);

/// Whether the numbers of a private key belong together. It does not test for primes.
RMX_HOST_FUNCTION bool rsaIsConsistent(const HostBytes* privateKey);

}  // namespace standin
