#pragma once

#include "libs/common/crypto_handles.h"

namespace CORE::smartcard {

/// The smart-card key storage provider, reached through ncrypt.dll once it is first needed. Not synchronised.
/// Only `unload` gives anything back: the library may be going away under the loader lock.
class NCryptLib {
public:
    bool isAvailable();

    /// For good.
    void unload();

    // Valid once `isAvailable` has said so.
    decltype(&NCryptOpenKey) openKey = nullptr;
    decltype(&NCryptSetProperty) setProperty = nullptr;
    decltype(&NCryptFreeObject) freeObject = nullptr;
    NCRYPT_PROV_HANDLE provider = 0;

private:
    void load();

    decltype(&NCryptOpenStorageProvider) openProvider_ = nullptr;
    HMODULE module_ = nullptr;
    bool tried_ = false;
};

}  // namespace CORE::smartcard
