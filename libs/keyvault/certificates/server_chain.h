/// Building and judging the chain of a server's certificate.
#pragma once

#include <relaymesh/property_bag.h>

#include <span>

#include "libs/common/crypto_handles.h"

namespace CORE {

/// Asks for any of the usages that make a server's certificate.
[[nodiscard]] CERT_CHAIN_PARA serverChainParameters();

/// From the end entity towards the root.
[[nodiscard]] inline std::span<CERT_CHAIN_ELEMENT* const> elementsOf(const CERT_SIMPLE_CHAIN& chain) {
    return {chain.rgpElement, chain.cElement};
}

/// Writes the verdict for the host into the response. False only when there is none. The caller holds the chain lock.
bool VerifyCertificateChain(const wstr& hostname, PCCERT_CONTEXT certificate, PropertyBag& response);

/// Writes "Result" and, for "FAIL", the reasons and codes. True for "OK".
bool SetChainResult(const CERT_CHAIN_CONTEXT& chain, const CERT_CHAIN_POLICY_STATUS& status, PropertyBag& response);

}  // namespace CORE
