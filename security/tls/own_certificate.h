/// Which certificate a "CERTSSL" package shows. Its set-up bag names the store ("storeName") and the certificate
/// ("issuerName" with "serialNumber", else "friendlyName"); what it leaves out comes from the registry.
/// Any thread may call these. They give null after a warning.
#pragma once

#include <relaymesh/property_bag.h>

#include "libs/common/crypto_handles.h"

namespace CORE {

/// Of the matching certificates that are valid now and have their key, the one that lasts longest.
[[nodiscard]] UniqueCertificate selectClientCertificate(const PropertyBag& setup);

/// The same among those fit for a server. When there is none, the key vault is asked for a self-signed one.
[[nodiscard]] UniqueCertificate selectOrCreateServerCertificate(const PropertyBag& setup);

/// The store of those whom a server trusts ("clientRootStoreName").
[[nodiscard]] UniqueCertStore openClientRootStore(const PropertyBag& setup);

}  // namespace CORE
