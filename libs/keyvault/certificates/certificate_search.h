/// The search through a machine store with which the certificate operations begin.
///
/// Threading: any thread; each search opens the store for itself, and what it gives keeps the store open.
#pragma once

#include <relaymesh/property_bag.h>
#include <relaymesh/ref.h>

#include "libs/keyvault/certificates/cert_candidate.h"
#include "libs/keyvault/certificates/certificate_list.h"

namespace CORE {

enum class SelectionMode : uint32_t {
    // Requests choose among these by number. They filter by "FriendlyName", or else by "SubjectName", any number of
    // "IssuerName" and "IntendedUse", and need the key. If no match is valid now, they give the one that was last given
    // while valid, or else the first. Among equals the later one in the store wins. "countOnly" selects nothing.
    FirstValid = 0,
    LatestEnd = 1,
    EarliestStart = 2,

    // By "FriendlyName".
    ListValid = 3,     ///< selects nothing, but fills a list
    FirstExpired = 4,  ///< to be changed, and without its key

    // By "IssuerName" and a serial number, whatever the date.
    ExactWithKey = 5,
    ExactToChange = 6,
};

/// The list of a search in the mode `ListValid`.
struct Listing {
    bool withKeys = false;
    bool keyOptional = false;  ///< also list the certificates whose key cannot be opened
    CertificateList list;      ///< started by the caller
    bool cutShort = false;     ///< set when the search failed part of the way; the response then has no counters
};

struct SearchData {
    ByteView serialNumber;
    Listing* listing = nullptr;
};

/// Searches the store "storeName". A bad request is explained in the response; a search that ran leaves the counters
/// "CertsChecked", "CertsValid" and "CertsTimeInvalid" there.
Ref<certCandidate> FindCertificate(const PropertyBag& request, PropertyBag& response, SelectionMode selectionMode,
                                   const SearchData& data = {});

/// The search by issuer and serial number, with "Certificate not found" as the error text if it has no other.
Ref<certCandidate> findExactCertificate(const PropertyBag& request, PropertyBag& response, SelectionMode selectionMode,
                                        ByteView serialNumber);

}  // namespace CORE
