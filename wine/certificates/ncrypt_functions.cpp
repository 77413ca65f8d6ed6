// The NCrypt functions: handles, buffers and the choice of provider.
#include <map>
#include <mutex>

#include "wine/certificates/key_storage.h"
#include "wine/smartcard/card_readers.h"
#include "wine/stand_in.h"

namespace standin {
namespace {

using CORE::Bytes;

// Turns NCrypt calls into calls on StorageProvider and StorageKey objects. Handles owns these
// objects in one table for the process and gives out numbers for them. An entry point looks its
// number up as the kind of object it needs, answers NTE_INVALID_HANDLE if that fails, and
// otherwise passes the call on. New keys get their handles through newKey, and variable-sized
// results go back through deliver.
struct KnownProvider {
    std::wstring_view name;
    std::unique_ptr<StorageProvider> (*open)();
};

constexpr KnownProvider kProviders[] = {{MS_KEY_STORAGE_PROVIDER, newSoftwareProvider},
                                        {MS_SMART_CARD_KEY_STORAGE_PROVIDER, newCardKeyProvider}};

/// A number is never given out twice, so that a stale handle is always noticed.
class Handles {
public:
    static Handles& instance() {
        // The table is never destroyed, so handles can still be freed while static objects are
        // being torn down at exit.
        static auto* const handles = new Handles;
        return *handles;
    }

    NCRYPT_HANDLE add(std::unique_ptr<StorageObject> object) {
        const std::lock_guard lock{mutex_};
        // The number is raised first, so the first handle is 0x4E00'0000'0001. Zero is never given
        // out, which lets newKey use it for failure.
        objects_[++last_] = std::move(object);
        return last_;
    }

    template <class T>
    T* find(NCRYPT_HANDLE handle) {
        // The cast makes a handle of the wrong kind look like an unknown one: a provider handle
        // asked for as a StorageKey gives null. The object stays owned by the table and lasts
        // until remove.
        const std::lock_guard lock{mutex_};
        const auto found = objects_.find(handle);
        return found == objects_.end() ? nullptr : dynamic_cast<T*>(found->second.get());
    }

    bool remove(NCRYPT_HANDLE handle) {
        const std::lock_guard lock{mutex_};
        // The object is destroyed while the lock is held, so its destructor must not call back
        // into Handles: the mutex is not recursive. Freeing a handle twice returns false the
        // second time.
        return objects_.erase(handle) != 0;
    }

private:
    std::mutex mutex_;
    std::map<NCRYPT_HANDLE, std::unique_ptr<StorageObject>> objects_;
    NCRYPT_HANDLE last_ = 0x4E00'0000'0000;  // no CryptoAPI handle looks like this
};

/// Gives the caller a value, or only its size when there is no buffer.
SECURITY_STATUS deliver(SECURITY_STATUS status, const Bytes& value, BYTE* buffer, DWORD room, DWORD* size) {
    // A failed status leaves the caller's size untouched.
    if (status != ERROR_SUCCESS) return status;
    *size = value.size();
    if (!buffer) return ERROR_SUCCESS;
    // The size is already set here. For a value of 300 bytes and room for 100, the caller gets the
    // error together with 300 and can retry.
    if (room < value.size()) return NTE_BUFFER_TOO_SMALL;
    std::ranges::copy(value, buffer);
    return ERROR_SUCCESS;
}

/// Runs `make(provider, key)` and turns the key into a handle.
template <class Make>
SECURITY_STATUS newKey(NCRYPT_PROV_HANDLE providerHandle, NCRYPT_KEY_HANDLE* handle, Make make) {
    auto* provider = Handles::instance().find<StorageProvider>(providerHandle);
    if (!provider) return NTE_INVALID_HANDLE;
    StorageProvider::Key key;
    // A provider may fill in the key and still fail, as SoftwareProvider::create does for an
    // existing name. Such a key gets no handle and is destroyed on return.
    const SECURITY_STATUS status = make(*provider, key);
    *handle = status == ERROR_SUCCESS ? Handles::instance().add(std::move(key)) : 0;
    return status;
}

const wchar_t* keyNameIn(const NCryptBufferDesc* parameters) {
    if (!parameters) return nullptr;
    for (const NCryptBuffer& buffer : std::span{parameters->pBuffers, parameters->cBuffers}) {
        if (buffer.BufferType == NCRYPTBUFFER_PKCS_KEY_NAME) return static_cast<const wchar_t*>(buffer.pvBuffer);
    }
    // Null makes the imported key one that is never stored. A name found above still belongs to
    // the caller's buffer.
    return nullptr;
}

SECURITY_STATUS WINAPI openStorageProvider(NCRYPT_PROV_HANDLE* handle, const wchar_t* name, DWORD) {
    // A null name selects the software provider. Names must match exactly.
    const auto* known = std::ranges::find(kProviders, name ? name : MS_KEY_STORAGE_PROVIDER, &KnownProvider::name);
    if (known == std::end(kProviders)) return NTE_PROV_DLL_NOT_FOUND;
    *handle = Handles::instance().add(known->open());
    return ERROR_SUCCESS;
}

SECURITY_STATUS WINAPI openKey(NCRYPT_PROV_HANDLE from, NCRYPT_KEY_HANDLE* handle, const wchar_t* name, DWORD keySpec,
                               DWORD flags) {
    // Without a name a SoftwareKey has no container, and its load relies on having one.
    if (!name) return NTE_INVALID_PARAMETER;
    return newKey(from, handle, [&](auto& provider, auto& key) { return provider.open(name, keySpec, flags, key); });
}

SECURITY_STATUS WINAPI createPersistedKey(NCRYPT_PROV_HANDLE from, NCRYPT_KEY_HANDLE* handle, const wchar_t* algorithm,
                                          const wchar_t* name, DWORD, DWORD flags) {
    // A null key name is allowed and gives a key that is not stored. The new key is not finalised
    // yet, so its length and export policy can still be set.
    if (std::wstring_view{algorithm} != BCRYPT_RSA_ALGORITHM) return NTE_NOT_SUPPORTED;
    return newKey(from, handle, [&](auto& provider, auto& key) { return provider.create(name, flags, key); });
}

SECURITY_STATUS WINAPI importKey(NCRYPT_PROV_HANDLE from, NCRYPT_KEY_HANDLE wrappingKey, const wchar_t* blobType,
                                 NCryptBufferDesc* parameters, NCRYPT_KEY_HANDLE* handle, BYTE* blob, DWORD size,
                                 DWORD flags) {
    if (wrappingKey) return NTE_NOT_SUPPORTED;
    return newKey(from, handle, [&](auto& provider, auto& key) {
        const SECURITY_STATUS status = provider.import(keyNameIn(parameters), blobType, {blob, size}, flags, key);
        // An import finalises the key at once unless the caller asks to set properties first. If
        // finalising fails, newKey drops the key.
        return status != ERROR_SUCCESS || (flags & NCRYPT_DO_NOT_FINALIZE_FLAG) ? status : key->finalize();
    });
}

SECURITY_STATUS WINAPI getProperty(NCRYPT_HANDLE handle, const wchar_t* name, BYTE* buffer, DWORD room, DWORD* size,
                                   DWORD) {
    const auto* object = Handles::instance().find<StorageObject>(handle);
    Bytes value;
    // getProperty fills value before the body of deliver runs, and deliver takes value by
    // reference, so it sees the filled bytes.
    return object ? deliver(object->getProperty(name, value), value, buffer, room, size) : NTE_INVALID_HANDLE;
}

SECURITY_STATUS WINAPI setProperty(NCRYPT_HANDLE handle, const wchar_t* name, BYTE* value, DWORD size, DWORD) {
    auto* object = Handles::instance().find<StorageObject>(handle);
    return object ? object->setProperty(name, {value, size}) : NTE_INVALID_HANDLE;
}

SECURITY_STATUS WINAPI finalizeKey(NCRYPT_KEY_HANDLE handle, DWORD) {
    StorageKey* key = storageKeyOf(handle);
    return key ? key->finalize() : NTE_INVALID_HANDLE;
}

SECURITY_STATUS WINAPI exportKey(NCRYPT_KEY_HANDLE handle, NCRYPT_KEY_HANDLE wrappingKey, const wchar_t* blobType,
                                 NCryptBufferDesc*, BYTE* buffer, DWORD room, DWORD* size, DWORD) {
    if (wrappingKey) return NTE_NOT_SUPPORTED;
    const StorageKey* key = storageKeyOf(handle);
    Bytes blob;
    return key ? deliver(key->exportAs(blobType, blob), blob, buffer, room, size) : NTE_INVALID_HANDLE;
}

SECURITY_STATUS WINAPI freeObject(NCRYPT_HANDLE handle) {
    return Handles::instance().remove(handle) ? ERROR_SUCCESS : NTE_INVALID_HANDLE;
}

SECURITY_STATUS WINAPI deleteKey(NCRYPT_KEY_HANDLE handle, DWORD) {
    StorageKey* key = storageKeyOf(handle);
    // Refusing leaves the handle open, so the certificate can still free it later.
    if (!key || key->cachedByCertificate) return NTE_INVALID_HANDLE;
    const SECURITY_STATUS status = key->remove();
    // The handle goes only if the key was removed. After a failure it stays valid and the caller
    // still has to free it.
    return status == ERROR_SUCCESS ? freeObject(handle) : status;
}

BOOL WINAPI isKeyHandle(NCRYPT_KEY_HANDLE handle) {
    return storageKeyOf(handle) != nullptr;
}

}  // namespace

StorageKey* storageKeyOf(NCRYPT_KEY_HANDLE handle) {
    // Certificate code uses this too, to set cachedByCertificate on a key it has just opened.
    return Handles::instance().find<StorageKey>(handle);
}

}  // namespace standin

// These replacements belong together: the handle numbers have meaning only in the table above, so
// a function left to Wine could not resolve them.
RMX_REPLACE(NCryptOpenStorageProvider, standin::openStorageProvider);
RMX_REPLACE(NCryptOpenKey, standin::openKey);
RMX_REPLACE(NCryptCreatePersistedKey, standin::createPersistedKey);
RMX_REPLACE(NCryptImportKey, standin::importKey);
RMX_REPLACE(NCryptGetProperty, standin::getProperty);
RMX_REPLACE(NCryptSetProperty, standin::setProperty);
RMX_REPLACE(NCryptFinalizeKey, standin::finalizeKey);
RMX_REPLACE(NCryptExportKey, standin::exportKey);
RMX_REPLACE(NCryptDeleteKey, standin::deleteKey);
RMX_REPLACE(NCryptFreeObject, standin::freeObject);
RMX_REPLACE(NCryptIsKeyHandle, standin::isKeyHandle);
