#include "libs/keyvault/store/record_format.h"

#include "libs/keyvault/common/cng.h"

namespace CORE {

FlatBagSizes FlatBagSizes::of(const PropertyBag& bag) {
    unsigned long textChars = 0;
    unsigned long binaryBytes = 0;
    const unsigned long entries = bag.flattenSizing(textChars, binaryBytes);
    if (textChars > UINT32_MAX / sizeof(wchar_t)) throw coreException{L"KeyVault data too large"};
    return {entries, binaryBytes, static_cast<uint32_t>(textChars * sizeof(wchar_t))};
}

uint64_t FlatBagSizes::total() const {
    return uint64_t{entryCount} * sizeof(propSizeEntry) + byteRegionSize + textRegionSize;
}

FlatBag FlatBag::read(ByteReader& in, const FlatBagSizes& sizes) {
    return {in.take(uint64_t{sizes.entryCount} * sizeof(propSizeEntry)), in.take(sizes.byteRegionSize),
            in.take(sizes.textRegionSize)};
}

void FlatBag::write(ByteWriter& out, const FlatBagSizes& sizes, const PropertyBag& bag) {
    const ByteSpan entries = out.reserve(uint64_t{sizes.entryCount} * sizeof(propSizeEntry));
    const ByteSpan bytes = out.reserve(sizes.byteRegionSize);
    const ByteSpan text = out.reserve(sizes.textRegionSize);
    if (out.failed()) return;
    bag.flatten(reinterpret_cast<propSizeEntry*>(entries.data()), bytes.data(),
                reinterpret_cast<wchar_t*>(text.data()));
}

std::optional<RecordParts> splitRecord(ByteView record) {
    ByteReader in{record};
    const auto header = in.littleEndian<regBinHeader>();
    RecordParts parts{.keyBlob = in.take(header.blobSize), .bag = FlatBag::read(in, header.bag)};
    parts.signature = in.take(header.signatureSize);
    if (in.failed() || !in.atEnd() || header.totSize != record.size()) return std::nullopt;
    parts.signedBytes = record.first(record.size() - parts.signature.size());
    return parts;
}

SecretBytes buildRecord(ByteView keyBlob, const PropertyBag& bag, uint32_t signatureSize) {
    const auto sizes = FlatBagSizes::of(bag);
    SecretBytes record(sizeof(regBinHeader) + keyBlob.size() + sizes.total() + signatureSize);
    ByteWriter out{record};
    out.littleEndian(regBinHeader{sizeOf(record), sizeOf(keyBlob), sizes, signatureSize});
    out.put(keyBlob);
    FlatBag::write(out, sizes, bag);
    return record;
}

}  // namespace CORE
