#include "libs/keyvault/smartcard/ncrypt_lib.h"

#include <relaymesh/coreosver.h>
#include <relaymesh/log.h>

#include "libs/common/modules.h"

namespace CORE::smartcard {

void NCryptLib::load() {
    if (coreosver::level() < coreosver::nt60) return;
    module_ = LoadLibraryExW(L"ncrypt.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module_) return;
    openProvider_ = entryOf<decltype(openProvider_)>(module_, "NCryptOpenStorageProvider");
    openKey = entryOf<decltype(openKey)>(module_, "NCryptOpenKey");
    setProperty = entryOf<decltype(setProperty)>(module_, "NCryptSetProperty");
    freeObject = entryOf<decltype(freeObject)>(module_, "NCryptFreeObject");
}

bool NCryptLib::isAvailable() {
    if (!std::exchange(tried_, true)) load();
    if (!provider && openProvider_) {
        if (const auto status = openProvider_(&provider, L"Microsoft Smart Card Key Storage Provider", 0)) {
            SysMessage(kDebug, L"NCryptLib unable to open up smart card KSP. %s. Status is 0x%x.",
                       wstr::errorText(GetLastError()), status);
            provider = 0;
        }
    }
    return provider && openKey && setProperty && freeObject;
}

void NCryptLib::unload() {
    if (provider && freeObject) freeObject(provider);
    if (module_) FreeLibrary(module_);
    *this = {};
    tried_ = true;
}

}  // namespace CORE::smartcard
