/// Owners for the handles of CNG, CryptoAPI and the certificate functions.
#pragma once

#include <relaymesh/api.h>

#include <bcrypt.h>
#include <ncrypt.h>
#include <wincrypt.h>

#include "libs/common/unique.h"

namespace CORE {
namespace detail {

inline void closeAlgorithm(BCRYPT_ALG_HANDLE algorithm) {
    BCryptCloseAlgorithmProvider(algorithm, 0);
}

inline void releaseCapiContext(HCRYPTPROV context) {
    CryptReleaseContext(context, 0);
}

inline void closeCertStore(HCERTSTORE store) {
    CertCloseStore(store, 0);
}

}  // namespace detail

using UniqueCngAlgorithm = Unique<BCRYPT_ALG_HANDLE, detail::closeAlgorithm>;
using UniqueCngKey = Unique<BCRYPT_KEY_HANDLE, BCryptDestroyKey>;
using UniqueCngHash = Unique<BCRYPT_HASH_HANDLE, BCryptDestroyHash>;

/// A storage provider or one of its keys.
using UniqueNcrypt = Unique<NCRYPT_HANDLE, NCryptFreeObject>;

/// Declare a context before its keys and hashes, so that it outlives them.
using UniqueCapiContext = Unique<HCRYPTPROV, detail::releaseCapiContext>;
using UniqueCapiKey = Unique<HCRYPTKEY, CryptDestroyKey>;
using UniqueCapiHash = Unique<HCRYPTHASH, CryptDestroyHash>;

using UniqueCertStore = Unique<HCERTSTORE, detail::closeCertStore>;
using UniqueCertificate = Unique<PCCERT_CONTEXT, CertFreeCertificateContext>;
using UniqueCertChain = Unique<PCCERT_CHAIN_CONTEXT, CertFreeCertificateChain>;
using UniqueChainEngine = Unique<HCERTCHAINENGINE, CertFreeCertificateChainEngine>;

}  // namespace CORE
