/// The container in which keys and certificates leave the machine:
///
///     mblobHeader | the bag that says how to unwrap: entries, bytes, text | padding, if any | encrypted payload
#pragma once

#include <relaymesh/property_bag.h>

#include <optional>

#include "libs/keyvault/store/record_format.h"

namespace CORE {

struct mblobHeader {
    uint32_t recordCount;  ///< keys or certificates in the payload
    uint32_t totalSize;    ///< where the payload starts
    FlatBagSizes bag;
};
static_assert(sizeof(mblobHeader) == 20);

/// Header and bag, padded with zeros to a multiple of `alignment`; the caller appends the payload.
[[nodiscard]] Bytes mblobHeaderSet(const PropertyBag& bag, uint32_t recordCount = 0, uint32_t alignment = 1);

struct ExportBlob {
    uint32_t recordCount = 0;
    PropertyBag bag;
    ByteView payload;  ///< inside the bytes that were read, still encrypted
};

/// Checks every size and rebuilds the bag. A refusal is explained in `response`.
bool readExportBlob(ByteView bytes, ExportBlob& blob, PropertyBag& response);

}  // namespace CORE
