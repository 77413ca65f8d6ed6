// Identifiers were first computed with CryptoAPI, and are compared across versions, so they still are.
#include "libs/common/runtime/corefips.h"
#include "libs/keyvault/common/cng.h"
#include "libs/keyvault/common/failures.h"

namespace CORE {
namespace {

bool copyToCapi(HCRYPTPROV context, BCRYPT_KEY_HANDLE key, bool symmetric, uint32_t keyBits, UniqueCapiKey& copy) {
    SecretBytes blob;
    if (!ntOk(KV_ExportKey(key, symmetric ? BCRYPT_KEY_DATA_BLOB : kCapiPrivateBlob, blob), "KV_ExportKey")) {
        return false;
    }
    if (symmetric) makePlaintextKeyBlob(blob, keyBits);
    return winOk(CryptImportKey(context, blob.data(), sizeOf(blob), 0, 0, copy.put()), "CryptImportKey");
}

bool createHmac(HCRYPTPROV context, HCRYPTKEY key, ALG_ID hashAlg, UniqueCapiHash& hash) {
    const HMAC_INFO info{.HashAlgid = hashAlg};
    return winOk(CryptCreateHash(context, CALG_HMAC, key, 0, hash.put()), "CryptCreateHash") &&
           winOk(CryptSetHashParam(hash.get(), HP_HMAC_INFO, reinterpret_cast<const BYTE*>(&info), 0),
                 "CryptSetHashParam");
}

bool readResult(HCRYPTHASH hash, bool hmac, SecretBytes& out) {
    DWORD size = 0;
    const auto read = [&](BYTE* to) {
        return hmac ? winOk(CryptGetHashParam(hash, HP_HASHVAL, to, &size, 0), "CryptGetHashParam")
                    : winOk(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, to, &size), "CryptSignHashW");
    };
    if (!read(nullptr)) return false;
    out.resize(size);
    return read(out.data());
}

}  // namespace

bool _KV_CAPI_BuildHashForId(bool hmac, BCRYPT_KEY_HANDLE key, uint32_t keyBits, ALG_ID hashAlg, ByteView in1,
                             ByteView in2, SecretBytes& out) {
    // A context without a container: a private key that is imported into a named one is written to disk.
    UniqueCapiContext context;
    if (!winOk(CryptAcquireContextW(context.put(), nullptr, coreFIPS::getCsp(), coreFIPS::getCspType(),
                                    CRYPT_VERIFYCONTEXT | CRYPT_SILENT),
               "CryptAcquireContextW")) {
        return false;
    }
    UniqueCapiKey capiKey;
    if (!copyToCapi(context.get(), key, hmac, keyBits, capiKey)) return false;

    UniqueCapiHash hash;
    const bool created = hmac ? createHmac(context.get(), capiKey.get(), hashAlg, hash)
                              : winOk(CryptCreateHash(context.get(), hashAlg, 0, 0, hash.put()), "CryptCreateHash");
    const auto add = [&](ByteView in) {
        return winOk(CryptHashData(hash.get(), in.data(), sizeOf(in), 0), "CryptHashData");
    };
    return created && add(in1) && add(in2) && readResult(hash.get(), hmac, out);
}

}  // namespace CORE
