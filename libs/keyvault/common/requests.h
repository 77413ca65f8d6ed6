/// Groups of request items that several operations read.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/property_bag.h>

#include "libs/common/bytes.h"

namespace CORE {

/// The bytes of a binary item, or a text with its terminator. None for an empty text, which is how a bag keeps no
/// bytes.
[[nodiscard]] ByteView bytesIn(const PropertyBag& bag, const wchar_t* name);

/// The views point into the request.
struct SignatureData {
    ByteView signature;  ///< "binDataSigned"
    ByteView data;       ///< "binDataToSign"
    wstr algorithm;      ///< the hash that the "transform" names
    bool reverseBytes = true;
};

/// False when something needed is missing; a signature needs data, and data needs an algorithm.
bool KV_GetSignatureData(SignatureData& sig, const PropertyBag& request, bool needData, bool needSignature);

struct CollectionSettings {
    wstr collectionName;
    uint32_t minKeycount = 0;
    uint32_t maxKeycount = 0;
    uint32_t keylength = 0;
    wstr algorithm;
    bool managed = false;
    bool persistent = false;
};

/// Reads everything but `algorithm`; a missing item gives empty, 0 or false.
void KV_GetCollectionSettings(CollectionSettings& settings, const PropertyBag& request);

}  // namespace CORE
