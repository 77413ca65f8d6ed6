// The objects behind NCrypt handles. Wine's own functions report success and store nothing, so all of them are replaced
// (ncrypt_functions.cpp) and passed on to a provider of this kind.
//
// Ownership: a handle owns its object. Threading: a finalised key is not changed, and any thread may use it.
#pragma once

#include <memory>
#include <string_view>

#include "libs/common/bytes.h"
#include "libs/common/crypto_handles.h"

namespace standin {

/// Whatever an object does not override is not supported.
class StorageObject {
public:
    virtual ~StorageObject() = default;

    virtual SECURITY_STATUS getProperty(std::wstring_view, CORE::Bytes&) const { return NTE_NOT_SUPPORTED; }
    virtual SECURITY_STATUS setProperty(std::wstring_view, CORE::ByteView) { return NTE_NOT_SUPPORTED; }
};

class StorageKey : public StorageObject {
public:
    virtual SECURITY_STATUS finalize() { return NTE_NOT_SUPPORTED; }
    virtual SECURITY_STATUS exportAs(const wchar_t* /*blobType*/, CORE::Bytes&) const { return NTE_NOT_SUPPORTED; }
    virtual SECURITY_STATUS remove() { return NTE_NOT_SUPPORTED; }

    /// The handle was asked for as one that a certificate caches. Windows frees such a handle with the certificate,
    /// so deleting the key through it, which frees it too, is refused here.
    bool cachedByCertificate = false;
};

/// `name` is null for a key that is never stored; `flags` are those of the NCrypt call.
class StorageProvider : public StorageObject {
public:
    using Key = std::unique_ptr<StorageKey>;

    virtual SECURITY_STATUS open(const wchar_t* name, DWORD keySpec, DWORD flags, Key& key) = 0;
    virtual SECURITY_STATUS create(const wchar_t* /*name*/, DWORD /*flags*/, Key&) { return NTE_NOT_SUPPORTED; }
    virtual SECURITY_STATUS import(const wchar_t* /*name*/, const wchar_t* /*blobType*/, CORE::ByteView /*blob*/,
                                   DWORD /*flags*/, Key&) {
        return NTE_NOT_SUPPORTED;
    }
};

/// "Microsoft Software Key Storage Provider": RSA keys, stored in CryptoAPI containers.
std::unique_ptr<StorageProvider> newSoftwareProvider();

/// Null for a handle that is not an open key.
StorageKey* storageKeyOf(NCRYPT_KEY_HANDLE handle);

}  // namespace standin
