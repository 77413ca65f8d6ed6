/// The system stores of the local machine and the certificates in them. Any thread may call these functions; whoever
/// changes a store holds `CertificateState::changeLock`.
#pragma once

#include <relaymesh/log.h>
#include <relaymesh/property_bag.h>

#include "libs/common/bytes.h"
#include "security/tls/machine_store.h"

namespace CORE {

/// The item "storeName", by default "MY".
[[nodiscard]] wstr storeNameIn(const PropertyBag& request);

/// A failure is logged and told in the response.
[[nodiscard]] UniqueCertStore openMachineStore(const wchar_t* name, StoreAccess access, PropertyBag& response);

/// Steps to the store's next certificate, or from none to the first. False after the last.
bool nextCertificate(HCERTSTORE store, UniqueCertificate& certificate);

/// None on failure, with the reason as the last error.
[[nodiscard]] UniqueCertificate decodeCertificate(ByteView der);

[[nodiscard]] inline ByteView encodingOf(PCCERT_CONTEXT certificate) {
    return {certificate->pbCertEncoded, certificate->cbCertEncoded};
}

/// Least significant byte first.
[[nodiscard]] inline ByteView serialNumberOf(PCCERT_CONTEXT certificate) {
    return {certificate->pCertInfo->SerialNumber.pbData, certificate->pCertInfo->SerialNumber.cbData};
}

/// The friendly name is derived from the subject where none was given. The issuer is in X.500 string form.
[[nodiscard]] wstr friendlyNameOf(PCCERT_CONTEXT certificate);
[[nodiscard]] wstr simpleNameOf(PCCERT_CONTEXT certificate);
[[nodiscard]] wstr issuerTextOf(PCCERT_CONTEXT certificate);

/// The reason for a failure is the last error.
bool giveFriendlyName(PCCERT_CONTEXT certificate, const wstr& name);

/// Whether a certificate of the store, other than `except`, names the key container as its own.
[[nodiscard]] bool storeUsesContainer(HCERTSTORE store, const wstr& container, PCCERT_CONTEXT except = nullptr);
[[nodiscard]] bool anyStoreUsesContainer(const wstr& container);

/// Deletes the certificate from its store, and its key unless another certificate of that store uses it too, as a
/// renewed one may. A failure is logged, and its reason is the last error.
bool deleteCertificateAndKey(UniqueCertificate certificate);

/// Logs a line whose only "%s" stands for the last error. Always false.
bool logLastError(SysMessageType level, const wchar_t* format);

}  // namespace CORE
