#include "libs/keyvault/store/export_blob.h"

#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/common/requests.h"
#include "libs/keyvault/store/key_store.h"

namespace CORE {

Bytes mblobHeaderSet(const PropertyBag& bag, uint32_t recordCount, uint32_t alignment) {
    const auto sizes = FlatBagSizes::of(bag);
    Bytes header((sizeof(mblobHeader) + sizes.total() + alignment - 1) / alignment * alignment);
    ByteWriter out{header};
    out.littleEndian(mblobHeader{recordCount, sizeOf(header), sizes});
    FlatBag::write(out, sizes, bag);
    return header;
}

bool readExportBlob(ByteView bytes, ExportBlob& blob, PropertyBag& response) {
    if (bytes.size() < sizeof(mblobHeader)) return refuse(response, L"invalid binary input data size");
    const auto header = ByteReader{bytes}.littleEndian<mblobHeader>();
    if (bytes.size() < header.totalSize) return refuse(response, L"invalid header data size");

    ByteReader in{bytes.first(header.totalSize)};
    in.skip(sizeof header);
    const auto bag = FlatBag::read(in, header.bag);
    if (in.failed() || !bag.load(blob.bag)) return refuse(response, L"property bag data invalid");

    blob.recordCount = header.recordCount;
    blob.payload = bytes.subspan(header.totalSize);
    return true;
}

UniqueCngKey KeyVaultImplementation::unwrapEphemeralKey(const KeyRecord& recipient, const PropertyBag& header) {
    const ByteView wrapped = bytesIn(header, L"EPHEMERAL-KEY");
    SecretBytes plain;
    if (header.getBool(L"EPHEMERAL-NEWFORMAT", false)) {
        if (!decrypt(recipient.cryptHandle.get(), /*asymmetric=*/true, wrapped, {}, plain)) return {};
    } else {
        SecretBytes privateKey;
        if (!legacy_ ||
            !ntOk(KV_ExportKey(recipient.cryptHandle.get(), kCapiPrivateBlob, privateKey), "KV_ExportKey")) {
            return {};
        }
        const coresync lock{owner()};
        if (!legacy_->importEphemeralKey(privateKey, wrapped, plain)) return {};
    }
    return importSymmetricKey(aes(), plain);
}

bool KeyVaultImplementation::mblobHeaderGet(ByteView in, ExportBlob& blob, SecretBytes& payload,
                                            PropertyBag& response) {
    if (!readExportBlob(in, blob, response)) return false;
    KeyName name{.name = blob.bag.get(L"encipherName", L""), .gen = generationIn(blob.bag, L"encipherGen")};
    if (name.name.empty() || name.gen == 0) return refuse(response, L"invalid header data size");

    const Ref<KeyRecord> recipient = findKey(name, nullptr);
    if (!recipient || !recipient->isKey()) return refuse(response, L"invalid decrypt key specified");

    UniqueCngKey ephemeral;
    if (blob.bag.contains(L"EPHEMERAL-KEY")) {
        ephemeral = unwrapEphemeralKey(*recipient, blob.bag);
        if (!ephemeral) return false;
    }
    const BCRYPT_KEY_HANDLE key = ephemeral ? ephemeral.get() : recipient->cryptHandle.get();
    return decrypt(key, !ephemeral && recipient->isKeyPair(), blob.payload, blob.bag.getBag(L"transform"), payload) ||
           logFailure(L"decrypt");
}

}  // namespace CORE
