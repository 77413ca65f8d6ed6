#include "libs/keyvault/vault/providers.h"

#include "libs/keyvault/common/cng.h"
#include "libs/keyvault/common/failures.h"

namespace CORE {
namespace {

constexpr int64_t kMaxRandomBytes = int64_t{64} << 20;

/// From the generator that the request names, else from the system's.
bool genRandom(ByteSpan buffer, const PropertyBag& request, PropertyBag& response, ULONG flags) {
    AlgorithmProvider generator;
    if (!openAlgorithmProvider(request.get(L"algorithm", L""), request.get(L"algorithmProvider", L""),
                               request.getBool(L"hash", false), response, generator)) {
        return false;
    }
    if (!generator) flags |= BCRYPT_USE_SYSTEM_PREFERRED_RNG;
    return reportStatus(BCryptGenRandom(generator.get(), buffer.data(), sizeOf(buffer), flags), L"BCryptGenRandom",
                        response);
}

}  // namespace

void closeAlgorithmProvider(BCRYPT_ALG_HANDLE handle) {
    const NTSTATUS status = BCryptCloseAlgorithmProvider(handle, 0);
    if (status < 0) SysMessage(kError, L"BCryptCloseAlgorithmProvider FAILED status=%s", ntStatusText(status));
}

bool reportStatus(NTSTATUS status, const wchar_t* call, PropertyBag& response) {
    return BCRYPT_SUCCESS(status) ||
           refuseAndLog(response, wstr::printf(L"%s FAILED, status=%s", call, ntStatusText(status).c_str()));
}

bool openAlgorithmProvider(const wstr& algorithm, const wstr& provider, bool hmac, PropertyBag& response,
                           AlgorithmProvider& handle) {
    handle.reset();
    if (algorithm.empty()) return true;
    const NTSTATUS status = BCryptOpenAlgorithmProvider(
        handle.put(), algorithm, provider.empty() ? nullptr : provider.c_str(), hmac ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0);
    return BCRYPT_SUCCESS(status) ||
           refuseAndLog(response, wstr::printf(L"BCryptOpenAlgorithmProvider FAILED, alg=%s, algProv=%s, status=%s",
                                               algorithm.c_str(), provider.c_str(), ntStatusText(status).c_str()));
}

bool getRandom(const PropertyBag& request, PropertyBag& response, ByteView entropy, SecretBytes& out) {
    if (!entropy.empty()) {
        out = secretCopy(entropy);
        return genRandom(out, request, response, BCRYPT_RNG_USE_ENTROPY_IN_BUFFER);
    }
    const int64_t length = request.getInt64(L"length", 0);
    if (length == 0) return refuse(response, L"getRandom: either binary data or length is needed");
    if (length < 0 || length > kMaxRandomBytes) return refuse(response, L"getRandom: bad length");
    out.resize(length);
    return genRandom(out, request, response, 0);
}

bool setRandomSeed(const PropertyBag& request, PropertyBag& response, ByteView seed) {
    if (seed.empty()) return refuse(response, L"setRandomSeed: no binary data in");
    SecretBytes buffer = secretCopy(seed);
    return genRandom(buffer, request, response, BCRYPT_RNG_USE_ENTROPY_IN_BUFFER);
}

}  // namespace CORE
