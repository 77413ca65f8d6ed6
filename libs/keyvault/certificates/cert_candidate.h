/// A certificate that a search has found, and its private key.
///
/// Ownership: counted; it owns both. Threading: once it is shared nobody changes it, and any thread may use it.
#pragma once

#include <relaymesh/coreref.h>

#include "libs/common/crypto_handles.h"

namespace CORE {

class certCandidate final : public coreref {
public:
    /// Takes a reference of its own to the certificate.
    explicit certCandidate(PCCERT_CONTEXT certificate) : m_cert{CertDuplicateCertificateContext(certificate)} {}
    certCandidate(const certCandidate&) = delete;
    certCandidate& operator=(const certCandidate&) = delete;
    ~certCandidate() override {
        if (m_handle && m_freeHandle) NCryptFreeObject(m_handle);
    }

    /// Opens the key without asking the user anything; call it once. The reason for a failure is the last error.
    bool acquireKey() {
        constexpr DWORD kFlags =
            CRYPT_ACQUIRE_CACHE_FLAG | CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG;
        DWORD keySpec = 0;
        return CryptAcquireCertificatePrivateKey(m_cert.get(), kFlags, nullptr, &m_handle, &keySpec, &m_freeHandle);
    }

    UniqueCertificate m_cert;
    NCRYPT_KEY_HANDLE m_handle = 0;

private:
    BOOL m_freeHandle = FALSE;  ///< otherwise the handle belongs to the certificate
};

}  // namespace CORE
