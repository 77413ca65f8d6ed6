// The hash algorithms of a store, opened on first use.
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/store/key_store.h"

namespace CORE {
namespace {

struct HashAlgorithm {
    const wchar_t* name;
    ULONG openFlags;
    const wchar_t* signatureOid;  ///< null for those that are not looked up by name
};

/// In the order of `HashIndex`.
constexpr HashAlgorithm kHashAlgorithms[] = {
    {BCRYPT_SHA1_ALGORITHM, 0, L"1.2.840.113549.1.1.5"},
    {BCRYPT_SHA256_ALGORITHM, 0, L"1.2.840.113549.1.1.11"},
    {BCRYPT_SHA384_ALGORITHM, 0, L"1.2.840.113549.1.1.12"},
    {BCRYPT_SHA512_ALGORITHM, 0, L"1.2.840.113549.1.1.13"},
    {BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, nullptr},
    {BCRYPT_SHA384_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, nullptr},
    {BCRYPT_SHA512_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG, nullptr},
};
static_assert(std::size(kHashAlgorithms) == static_cast<size_t>(HashIndex::Count));

bool open(const HashAlgorithm& algorithm, KeyHashParams& params) {
    UniqueCngAlgorithm handle;
    const bool opened =
        ntOk(BCryptOpenAlgorithmProvider(handle.put(), algorithm.name, MS_PRIMITIVE_PROVIDER, algorithm.openFlags),
             "BCryptOpenAlgorithmProvider") &&
        ntOk(getNumberProperty(handle.get(), BCRYPT_OBJECT_LENGTH, params.hashObjSize), "BCryptGetProperty") &&
        ntOk(getNumberProperty(handle.get(), BCRYPT_HASH_LENGTH, params.hashSize), "BCryptGetProperty");
    if (!opened) return false;
    params.pad.pszAlgId = algorithm.name;
    params.hAlg = std::move(handle);
    return true;
}

}  // namespace

const KeyHashParams* KeyVaultImplementation::hashByIndex(HashIndex index) {
    const auto position = static_cast<uint32_t>(index);
    if (position >= hashes_.size()) {
        logFailure(wstr{L"Bad hash index "} << position);
        return nullptr;
    }
    const coresync lock{hashLock_};
    KeyHashParams& params = hashes_[position];
    return params.hAlg || open(kHashAlgorithms[position], params) ? &params : nullptr;
}

const KeyHashParams* KeyVaultImplementation::hashByName(const wstr& name) {
    for (uint32_t index = 0; index < std::size(kHashAlgorithms); ++index) {
        const HashAlgorithm& algorithm = kHashAlgorithms[index];
        if (algorithm.signatureOid && (name.view() == algorithm.name || name.view() == algorithm.signatureOid)) {
            return hashByIndex(HashIndex{index});
        }
    }
    logFailure(wstr{L"Bad hash algid string "} + name);
    return nullptr;
}

}  // namespace CORE
