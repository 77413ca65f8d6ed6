#include "libs/keyvault/legacy/capi_container.h"

#include "libs/common/last_error_text.h"
#include "libs/common/runtime/corefips.h"
#include "libs/keyvault/common/cng.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/store/key_cache.h"

namespace CORE {
namespace {

constexpr unsigned kKeySizeShift = 16;

/// Returns the error, if any.
HRESULT acquire(const wstr& name, DWORD flags, HCRYPTPROV* context) {
    const bool acquired = CryptAcquireContextW(context, name, coreFIPS::getCsp(), coreFIPS::getCspType(),
                                               flags | CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
    return acquired ? S_OK : static_cast<HRESULT>(GetLastError());
}

bool isCached(const wstr& name) {
    return readKeyCache(name, nullptr, /*traceMiss=*/false);
}

UniqueCapiContext createContext(const wstr& name) {
    UniqueCapiContext context;
    if (const HRESULT error = acquire(name, CRYPT_NEWKEYSET, context.put())) {
        SysMessage(kError, L"KeyVault CryptAcquireContext with CRYPT_NEWKEYSET for %s: ERROR = %s", name,
                   wstr::formatError(error));
    }
    return context;
}

UniqueCapiContext openContext(const wstr& name, bool mayCreate) {
    UniqueCapiContext context;
    const HRESULT error = acquire(name, 0, context.put());
    if (error == S_OK) return context;
    if (error != NTE_BAD_KEYSET) {
        SysMessage(kError, L"KeyVault CryptAcquireContext for %s: ERROR = %s", name, wstr::formatError(error));
        if (!isCached(name)) return {};
    } else if (!mayCreate) {
        SysMessage(kError, L"KeyVault container %s is missing", name);
        return {};
    }
    return createContext(name);
}

bool restoreKeyPair(const wstr& name, CapiContainer& container) {
    SecretBytes copy;
    return readKeyCache(name, &copy, /*traceMiss=*/false) &&
           winOk(CryptImportKey(container.context.get(), copy.data(), sizeOf(copy), 0, CRYPT_EXPORTABLE,
                                container.keyPair.put()),
                 "CryptImportKey");
}

bool makeKeyPair(const wstr& name, uint32_t bits, CapiContainer& container) {
    const DWORD flags = bits << kKeySizeShift | CRYPT_CREATE_SALT | CRYPT_EXPORTABLE;
    if (CryptGenKey(container.context.get(), AT_KEYEXCHANGE, flags, container.keyPair.put())) return true;
    SysMessage(kError, L"KeyVault CryptGenKey for %s: ERROR = %s", name, lastErrorText());
    return false;
}

}  // namespace

wstr containerPrefix(const wstr& module) {
    return wstr{L"ostrel_pelm_"} + module;
}

bool openContainer(const wstr& name, uint32_t bits, CapiContainer& container, bool* upgradeDue) {
    container.keyPair.reset();
    container.context = openContext(name, /*mayCreate=*/bits != 0);
    if (!container.context) return false;

    if (CryptGetUserKey(container.context.get(), AT_KEYEXCHANGE, container.keyPair.put())) {
        if (upgradeDue && !isCached(name)) *upgradeDue = true;
        return true;
    }
    if (const auto error = static_cast<HRESULT>(GetLastError()); error != NTE_NO_KEY) {
        SysMessage(kError, L"KeyVault CryptGetUserKey for %s: ERROR = %s", name, wstr::formatError(error));
        if (!isCached(name)) return false;
    }
    // A new pair must never pass for the stored key of a generation.
    return restoreKeyPair(name, container) || bits == 0 || makeKeyPair(name, bits, container);
}

UniqueCapiContext recreateContainer(const wstr& name) {
    return discardContainer(name) ? createContext(name) : UniqueCapiContext{};
}

bool discardContainer(const wstr& name) {
    HCRYPTPROV none = 0;
    const HRESULT error = acquire(name, CRYPT_DELETEKEYSET, &none);
    if (error == S_OK || error == NTE_BAD_KEYSET) return true;
    SysMessage(kError, L"KeyVault discardContainer for %s: ERROR = %s", name, wstr::formatError(error));
    return false;
}

bool exportCapiKey(HCRYPTKEY key, DWORD blobType, SecretBytes& blob) {
    DWORD size = 0;
    const auto exportTo = [&](BYTE* to) {
        return winOk(CryptExportKey(key, 0, blobType, 0, to, &size), "CryptExportKey");
    };
    if (!exportTo(nullptr)) return false;
    blob.resize(size);
    if (!exportTo(blob.data())) return false;
    blob.resize(size);
    return true;
}

}  // namespace CORE
