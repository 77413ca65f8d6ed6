/// What both TLS packages do with the machine's certificate stores.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/coresync.h>

#include "libs/common/crypto_handles.h"
#include "libs/common/process_wide.h"

namespace CORE {

struct CertificateLocks {
    /// Held while a server looks for its certificate and, if there is none, makes it.
    corecritsec ticketCertificate;
    corecritsec certSslCertificate;

    /// Held while "CERTSSL" goes through a store. It comes after the others.
    corecritsec search;
};

extern ProcessWide<CertificateLocks> g_certificateLocks;

enum class StoreAccess : DWORD { Read = CERT_STORE_READONLY_FLAG, Write = 0 };

/// Null, with the reason as the thread's last error, on failure.
[[nodiscard]] inline UniqueCertStore openMachineStore(const wchar_t* name, StoreAccess access = StoreAccess::Write) {
    const DWORD flags = CERT_SYSTEM_STORE_LOCAL_MACHINE | static_cast<DWORD>(access);
    return UniqueCertStore{CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name)};
}

/// The first certificate whose subject contains `text`.
[[nodiscard]] inline UniqueCertificate findBySubject(HCERTSTORE store, const wchar_t* text) {
    return UniqueCertificate{
        CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W, text, nullptr)};
}

}  // namespace CORE
