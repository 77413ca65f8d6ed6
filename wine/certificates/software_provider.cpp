// The software key storage provider. A named key is stored in the CryptoAPI container of its name, where the
// certificate functions of Wine find it too.
//
// Wine writes a container back whenever a handle to it is released, even if it was deleted or replaced meanwhile. So a
// key object is a copy, and containers are only ever open for a moment and under one lock.
#include <optional>
#include <string>

#include "wine/certificates/key_storage.h"

namespace standin {
namespace {

using namespace CORE;

// Keeps RSA keys as blobs in memory and touches CryptoAPI containers only to load, store, look for
// or delete one. SoftwareProvider makes a SoftwareKey, which is either loaded from a container and
// final at once, or created or imported and still open to changes. finalize then generates the key
// if there is no blob yet and stores it if it has a name. Exports are made from the blob,
// converted by CNG where the type differs.
constexpr DWORD kMinBits = 512;
constexpr DWORD kMaxBits = 16384;
constexpr DWORD kDefaultBits = 2048;
constexpr DWORD kPrivateKeyMagic = 0x32415352;  // "RSA2"

SECURITY_STATUS lastStatus() {
    // NTE codes pass through unchanged, while plain Win32 codes are wrapped: 5 becomes 0x80070005.
    return HRESULT_FROM_WIN32(GetLastError());
}

/// Between processes too.
class ContainerLock {
public:
    ContainerLock() { WaitForSingleObject(mutex_.get(), INFINITE); }
    ~ContainerLock() { ReleaseMutex(mutex_.get()); }

private:
    // The Global prefix shares the mutex between sessions. As a member it exists before the
    // constructor's body waits on it.
    UniqueHandle mutex_{CreateMutexW(nullptr, FALSE, L"Global\\RelaymeshStandInKeyContainers")};
};

struct Container {
    std::wstring name;
    DWORD keySet;

    // Holds no handle, only what is needed to open the container. The machine flag has to be
    // translated, since NCrypt and CryptoAPI each define their own.
    Container(const wchar_t* keyName, DWORD ncryptFlags)
        : name{keyName}, keySet{ncryptFlags & NCRYPT_MACHINE_KEY_FLAG ? CRYPT_MACHINE_KEYSET : DWORD{0}} {}

    UniqueCapiContext open(DWORD flags = 0) const {
        UniqueCapiContext context;
        // Failure shows as an empty context, which callers test. Without flags only an existing
        // container opens; CRYPT_NEWKEYSET makes a new one.
        CryptAcquireContextW(context.put(), name.c_str(), nullptr, PROV_RSA_AES, keySet | flags);
        return context;
    }

    bool remove() const {
        // Deleting a key set yields no usable handle, so there is nothing to release.
        HCRYPTPROV none;
        return CryptAcquireContextW(&none, name.c_str(), nullptr, PROV_RSA_AES, keySet | CRYPT_DELETEKEYSET);
    }
};

/// Empty when the key may not be exported.
Bytes privateBlobOf(HCRYPTKEY key) {
    DWORD size = 0;
    // The first call only asks for the size. It already fails for a key that may not be exported.
    if (!CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size)) return {};
    Bytes blob(size);
    return CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, blob.data(), &size) ? blob : Bytes{};
}

/// The key length of a well-formed CryptoAPI private key blob; otherwise 0.
DWORD bitsOfLegacyBlob(ByteView blob) {
    ByteReader in{blob};
    const auto header = in.littleEndian<BLOBHEADER>();
    const auto key = in.littleEndian<RSAPUBKEY>();
    // After the headers come the modulus and private exponent at full length and five values at
    // half length. For 2048 bits that is 2 * 256 + 5 * 128 = 1152 bytes. The 64-bit sums keep a
    // huge bitlen from wrapping round.
    const uint64_t whole = (uint64_t{key.bitlen} + 7) / 8, half = (uint64_t{key.bitlen} + 15) / 16;
    in.skip(2 * whole + 5 * half);
    const bool sound = !in.failed() && header.bType == PRIVATEKEYBLOB && key.magic == kPrivateKeyMagic;
    return sound && key.bitlen >= kMinBits && key.bitlen <= kMaxBits ? key.bitlen : 0;
}

/// Has CNG read a blob of one type and write one of another.
bool convertBlob(const wchar_t* fromType, Bytes from, const wchar_t* toType, Bytes& to) {
    UniqueCngAlgorithm rsa;
    UniqueCngKey key;
    ULONG size = 0;
    // A negative NTSTATUS is a failure and ends the sequence. The last call has no buffer and only
    // asks for the size.
    if (BCryptOpenAlgorithmProvider(rsa.put(), BCRYPT_RSA_ALGORITHM, nullptr, 0) < 0 ||
        BCryptImportKeyPair(rsa.get(), nullptr, fromType, key.put(), from.data(), from.size(), 0) < 0 ||
        BCryptExportKey(key.get(), nullptr, toType, nullptr, 0, &size, 0) < 0) {
        return false;
    }
    to.resize(size);
    return BCryptExportKey(key.get(), nullptr, toType, to.data(), size, &size, 0) >= 0;
}

class SoftwareKey : public StorageKey {
public:
    SoftwareKey(const wchar_t* name, DWORD flags) {
        // Without a container the key lives only as long as its object.
        if (name) container_.emplace(name, flags);
    }

    SECURITY_STATUS load(DWORD keySpec) {
        // Declared before the context and the key, the lock is released after them, so the
        // container is closed again while still locked.
        const ContainerLock lock;
        const UniqueCapiContext context = container_->open();
        UniqueCapiKey key;
        const auto has = [&](DWORD spec) {
            // A keySpec of 0 takes the exchange key if there is one and otherwise the signature
            // key. Any other value is tried as it is.
            return (keySpec == 0 || keySpec == spec) && CryptGetUserKey(context.get(), spec, key.put());
        };
        if (!context || !(has(AT_KEYEXCHANGE) || has(AT_SIGNATURE))) return NTE_BAD_KEYSET;

        DWORD size = sizeof bits_;
        CryptGetKeyParam(key.get(), KP_KEYLEN, reinterpret_cast<BYTE*>(&bits_), &size, 0);
        // A key that may not be exported still opens, with its length known but its blob empty.
        // exportAs then refuses it by exportable_.
        blob_ = privateBlobOf(key.get());
        exportable_ = !blob_.empty();
        finalized_ = true;
        return ERROR_SUCCESS;
    }

    SECURITY_STATUS take(const wchar_t* blobType, ByteView blob) {
        blobType_ = blobType;
        blob_.assign(blob.begin(), blob.end());
        if (blobType_ == LEGACY_RSAPRIVATE_BLOB) {
            bits_ = bitsOfLegacyBlob(blob);
        } else if (Bytes publicKey; convertBlob(blobType, blob_, BCRYPT_RSAPUBLIC_BLOB, publicKey)) {
            // Converting to a public blob shows that CNG can read the input and gives the key
            // length in a known layout.
            bits_ = ByteReader{publicKey}.littleEndian<BCRYPT_RSAKEY_BLOB>().BitLength;
        } else {
            bits_ = 0;
        }
        return bits_ ? ERROR_SUCCESS : NTE_BAD_DATA;
    }

    SECURITY_STATUS getProperty(std::wstring_view name, Bytes& value) const override {
        ByteView bytes;
        if (name == NCRYPT_LENGTH_PROPERTY) bytes = byteView(&bits_, sizeof bits_);
        if (name == NCRYPT_NAME_PROPERTY && container_) {
            // The terminator is included, so a name of three characters takes 8 bytes.
            bytes = byteView(container_->name.c_str(), (container_->name.size() + 1) * sizeof(wchar_t));
        }
        value.assign(bytes.begin(), bytes.end());
        return bytes.empty() ? NTE_NOT_SUPPORTED : ERROR_SUCCESS;
    }

    SECURITY_STATUS setProperty(std::wstring_view name, ByteView value) override {
        if (finalized_) return NTE_NOT_SUPPORTED;
        if (value.size() != sizeof(DWORD)) return NTE_INVALID_PARAMETER;
        const auto number = ByteReader{value}.littleEndian<DWORD>();
        // Once there is a blob the length is fixed, and setting it ends in NTE_NOT_SUPPORTED
        // below.
        if (name == NCRYPT_LENGTH_PROPERTY && blob_.empty()) {
            // 2048 passes; 1000 is refused because it is no multiple of 64.
            if (number < kMinBits || number > kMaxBits || number % 64 != 0) return NTE_NOT_SUPPORTED;
            bits_ = number;
        } else if (name == NCRYPT_EXPORT_POLICY_PROPERTY) {
            exportable_ = number & NCRYPT_ALLOW_PLAINTEXT_EXPORT_FLAG;
        } else if (name != NCRYPT_KEY_USAGE_PROPERTY) {
            return NTE_NOT_SUPPORTED;
        }
        return ERROR_SUCCESS;
    }

    SECURITY_STATUS finalize() override {
        if (finalized_) return NTE_INVALID_HANDLE;
        // An imported key already has its blob, so only a created one is generated.
        if (blob_.empty() && !generate()) return lastStatus();
        const SECURITY_STATUS status = container_ ? store() : ERROR_SUCCESS;
        // If storing fails the key stays open to changes, and another finalize reuses the blob.
        finalized_ = status == ERROR_SUCCESS;
        return status;
    }

    /// A key without a name always comes out: other stand-ins have no other way to use it.
    SECURITY_STATUS exportAs(const wchar_t* blobType, Bytes& blob) const override {
        if (!finalized_) return NTE_INVALID_HANDLE;
        // This must come before blobAs, since a loaded key of this sort has no blob to convert.
        if (container_ && !exportable_) return NTE_NOT_SUPPORTED;
        return blobAs(blobType, blob) ? ERROR_SUCCESS : NTE_BAD_TYPE;
    }

    SECURITY_STATUS remove() override {
        // Such a key has stored nothing. Success lets deleteKey free the handle, and a container
        // of the same name is left alone.
        if (!container_ || !finalized_) return ERROR_SUCCESS;
        const ContainerLock lock;
        return container_->remove() ? ERROR_SUCCESS : lastStatus();
    }

private:
    bool blobAs(const wchar_t* blobType, Bytes& blob) const {
        // A blob asked for in the type it is held in is returned byte for byte, without CNG.
        if (blobType_ != blobType) return convertBlob(blobType_.c_str(), blob_, blobType, blob);
        blob = blob_;
        return true;
    }

    bool generate() {
        UniqueCapiContext context;
        UniqueCapiKey key;
        // The temporary context has no container. The key is always generated as exportable, or
        // its blob could not be read; the caller's export policy is applied in store.
        if (!CryptAcquireContextW(context.put(), nullptr, nullptr, PROV_RSA_AES, CRYPT_VERIFYCONTEXT) ||
            !CryptGenKey(context.get(), AT_KEYEXCHANGE, bits_ << 16 | CRYPT_EXPORTABLE, key.put())) {
            return false;
        }
        blob_ = privateBlobOf(key.get());
        return !blob_.empty();
    }

    SECURITY_STATUS store() const {
        Bytes blob;
        // Converting comes before anything is deleted, so a blob that cannot be converted leaves
        // an existing container as it was.
        if (!blobAs(LEGACY_RSAPRIVATE_BLOB, blob)) return NTE_BAD_TYPE;

        const ContainerLock lock;
        // The result is ignored because there is often nothing to remove. An old container must go
        // first, or CRYPT_NEWKEYSET would fail.
        container_->remove();
        const UniqueCapiContext context = container_->open(CRYPT_NEWKEYSET);
        UniqueCapiKey key;
        const DWORD flags = exportable_ ? CRYPT_EXPORTABLE : 0;
        const bool stored = context && CryptImportKey(context.get(), blob.data(), blob.size(), 0, flags, key.put());
        return stored ? ERROR_SUCCESS : lastStatus();
    }

    std::optional<Container> container_;
    // This default fits load and generate, which both fill blob_ through privateBlobOf. take
    // replaces it with the caller's type.
    std::wstring blobType_ = LEGACY_RSAPRIVATE_BLOB;
    Bytes blob_;
    DWORD bits_ = kDefaultBits;
    bool exportable_ = false;
    bool finalized_ = false;
};

class SoftwareProvider : public StorageProvider {
public:
    SECURITY_STATUS open(const wchar_t* name, DWORD keySpec, DWORD flags, Key& key) override {
        return emplace(key, name, flags).load(keySpec);
    }

    SECURITY_STATUS create(const wchar_t* name, DWORD flags, Key& key) override {
        emplace(key, name, flags);
        return wouldOverwrite(name, flags) ? NTE_EXISTS : ERROR_SUCCESS;
    }

    SECURITY_STATUS import(const wchar_t* name, const wchar_t* blobType, ByteView blob, DWORD flags,
                           Key& key) override {
        return wouldOverwrite(name, flags) ? NTE_EXISTS : emplace(key, name, flags).take(blobType, blob);
    }

private:
    static SoftwareKey& emplace(Key& key, const wchar_t* name, DWORD flags) {
        key = std::make_unique<SoftwareKey>(name, flags);
        return static_cast<SoftwareKey&>(*key);
    }

    static bool wouldOverwrite(const wchar_t* name, DWORD flags) {
        // A key without a name is not stored and so cannot collide.
        if (!name || (flags & NCRYPT_OVERWRITE_KEY_FLAG)) return false;
        const ContainerLock lock;
        // The temporary context is closed at the end of this statement, before the lock is
        // released.
        return static_cast<bool>(Container{name, flags}.open());
    }
};

}  // namespace

std::unique_ptr<StorageProvider> newSoftwareProvider() {
    return std::make_unique<SoftwareProvider>();
}

}  // namespace standin
