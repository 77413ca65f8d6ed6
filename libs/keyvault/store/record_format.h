/// The binary form of one key generation, signed in the registry and unsigned in an export blob:
///
///     regBinHeader | key blob | the bag: entries, bytes, text | signature of all that goes before
#pragma once

#include <relaymesh/property_bag.h>

#include <optional>

#include "libs/common/secret_bytes.h"

namespace CORE {

/// How both headers describe a flattened bag.
struct FlatBagSizes {
    uint32_t entryCount;
    uint32_t byteRegionSize;
    uint32_t textRegionSize;

    [[nodiscard]] static FlatBagSizes of(const PropertyBag& bag);
    [[nodiscard]] uint64_t total() const;
};

/// The three regions of a flattened bag, where they lie.
struct FlatBag {
    ByteView entries;
    ByteView bytes;
    ByteView text;

    /// Fails the reader if it does not hold that much.
    [[nodiscard]] static FlatBag read(ByteReader& in, const FlatBagSizes& sizes);
    static void write(ByteWriter& out, const FlatBagSizes& sizes, const PropertyBag& bag);

    /// Appends the items to `bag`; false for a malformed form.
    bool load(PropertyBag& bag) const { return bag.load(entries, bytes, text); }
};

struct regBinHeader {
    uint32_t totSize;  ///< the whole record, signature included
    uint32_t blobSize;
    FlatBagSizes bag;
    uint32_t signatureSize;
};
static_assert(sizeof(regBinHeader) == 24);

/// The parts of a record, where they lie.
struct RecordParts {
    ByteView keyBlob;
    FlatBag bag;
    ByteView signedBytes;
    ByteView signature;
};

/// None unless the header's sizes add up to exactly these bytes.
[[nodiscard]] std::optional<RecordParts> splitRecord(ByteView record);

/// A record whose last `signatureSize` bytes are left for the signature.
[[nodiscard]] SecretBytes buildRecord(ByteView keyBlob, const PropertyBag& bag, uint32_t signatureSize);

}  // namespace CORE
