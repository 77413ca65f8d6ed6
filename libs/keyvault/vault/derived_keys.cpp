#include "libs/keyvault/vault/derived_keys.h"

#include <array>

#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/vault/key_vault.h"
#include "libs/keyvault/vault/providers.h"
#include "libs/keyvault/vault/vault_settings.h"

namespace CORE {
namespace {

constexpr size_t kSessionPasswordSize = 64;
constexpr int64_t kMaxSaltLength = 1 << 16;

enum class PasswordKind { SingleSignOn, Context, Master };

struct Password {
    PasswordKind kind = PasswordKind::SingleSignOn;
    SecretBytes bytes;
};

struct DerivedKey {
    AlgorithmProvider aes;
    UniqueCngKey key;
    ULONG blockLength = 0;
    bool isSso = false;
    SecretBytes iv;  ///< the derived one; only the fixed names use it
};

/// Made on first use; a failure leaves it unmade, for the next use to try again.
bool readSessionPassword(SecretBytes& out, PropertyBag& response) {
    static constinit SRWLOCK lock = SRWLOCK_INIT;
    static constinit std::array<uint8_t, kSessionPasswordSize> password{};
    static constinit bool made = false;

    AcquireSRWLockExclusive(&lock);
    const NTSTATUS status = made ? 0 : fillRandom(password);
    made = BCRYPT_SUCCESS(status);
    ReleaseSRWLockExclusive(&lock);

    if (!reportStatus(status, L"BCryptGenRandom", response)) return false;
    out = secretCopy(password);
    return true;
}

bool readVaultPassword(KeyName& name, KeyVault& vault, Password& password, PropertyBag& response) {
    const Ref<KeyRecord> key = vault.pint->findKey(name, nullptr);
    if (!key) return refuse(response, L"deriveKeyPBKDF2: bad keyname");
    if (key->type().view() == kOperationalContext) {
        password = {PasswordKind::Context, key->blobData};
        return true;
    }
    password.kind = PasswordKind::Master;
    if (!vault.exportKeyBlob(name, response, password.bytes, kMasterKey, kSymmetric)) return false;
    makePlaintextKeyBlob(password.bytes, key->keyLength());
    return true;
}

bool readPassword(KeyName& name, KeyVault* vault, Password& password, PropertyBag& response) {
    const bool shared = name.name.view() == kSsoKeyName;
    if (shared || name.name.view() == kSessionKeyName) {
        name.gen = 1;
        return shared ? readSsoPassPhrase(password.bytes, response) : readSessionPassword(password.bytes, response);
    }
    if (vault) return readVaultPassword(name, *vault, password, response);
    SysMessage(kError, L"KeyVault must be initialised for a non-SSO key");
    return false;
}

bool deriveKeyPBKDF2(KeyName& name, ByteView salt, const PropertyBag& request, PropertyBag& response, KeyVault* vault,
                     DerivedKey& derived) {
    const wstr hashAlgorithm = request.get(L"hashAlgorithm", L"");
    if (hashAlgorithm.empty()) return refuse(response, L"deriveKeyPBKDF2: no hashAlgorithm");
    const int64_t iterations = request.getInt64(L"iterations", 0);
    if (iterations <= 0) return refuse(response, L"deriveKeyPBKDF2: no iterations");

    Password password;
    AlgorithmProvider hmac;
    if (!readPassword(name, vault, password, response) ||
        !openAlgorithmProvider(BCRYPT_AES_ALGORITHM, {}, /*hmac=*/false, response, derived.aes) ||
        !reportStatus(getNumberProperty(derived.aes.get(), BCRYPT_BLOCK_LENGTH, derived.blockLength),
                      L"BCryptGetProperty BlockSize", response) ||
        !openAlgorithmProvider(hashAlgorithm, {}, /*hmac=*/true, response, hmac)) {
        return false;
    }

    // From a master key comes a key as long as the salt; from the others, AES-256 and an initialisation vector.
    const bool fromMaster = password.kind == PasswordKind::Master;
    if (fromMaster && salt.size() > password.bytes.size()) {
        return refuseAndLog(response, wstr::printf(L"deriveKeyPBKDF2 saltSize %u > passwordSize %u", sizeOf(salt),
                                                   sizeOf(password.bytes)));
    }
    const size_t keySize = fromMaster ? salt.size() : size_t{2} * derived.blockLength;
    SecretBytes output(keySize + (fromMaster ? 0 : derived.blockLength));
    if (!reportStatus(BCryptDeriveKeyPBKDF2(hmac.get(), password.bytes.data(), sizeOf(password.bytes), inputOf(salt),
                                            sizeOf(salt), iterations, output.data(), sizeOf(output), 0),
                      L"BCryptDeriveKeyPBKDF2", response)) {
        return false;
    }

    derived.isSso = password.kind == PasswordKind::SingleSignOn;
    if (derived.isSso) derived.iv = secretCopy(ByteView{output}.subspan(keySize));
    SecretBytes blob = keyDataBlobOf(ByteView{output}.first(keySize));
    return reportStatus(BCryptImportKey(derived.aes.get(), nullptr, BCRYPT_KEY_DATA_BLOB, derived.key.put(), nullptr, 0,
                                        blob.data(), sizeOf(blob), 0),
                        L"BCryptImportKey", response);
}

/// `cipher` is BCryptEncrypt or BCryptDecrypt, and `call` its name.
bool runCipher(decltype(&BCryptEncrypt) cipher, const wchar_t* call, const DerivedKey& derived,
               const PropertyBag& request, PropertyBag& response, ByteView in, SecretBytes& out) {
    const PropertyBag transform = request.getBag(L"transform");
    SecretBytes iv = secretCopy(bytesIn(transform, L"KP_IV"));
    if (iv.empty()) iv = derived.iv;

    out.resize(in.size() + derived.blockLength);
    ULONG size = 0;
    if (!reportStatus(cipher(derived.key.get(), inputOf(in), sizeOf(in), nullptr, iv.data(), sizeOf(iv), out.data(),
                             sizeOf(out), &size, derived.isSso ? 0 : BCRYPT_BLOCK_PADDING),
                      call, response)) {
        return false;
    }
    out.resize(size);
    if (size == 0) SysMessage(kError, L"%s resultSize ERROR", call);
    return size != 0;
}

/// The length of the master key, which gives a derived key of the same strength; 0 for any other name.
int64_t defaultSaltLength(KeyName& name, KeyVault* vault) {
    SecretBytes blob;
    PropertyBag ignored;
    if (!vault || !vault->exportKeyBlob(name, ignored, blob, kMasterKey, kSymmetric)) return 0;
    return static_cast<int64_t>(blob.size() - kKeyDataHeaderSize);
}

bool chooseSalt(KeyName& name, const PropertyBag& request, PropertyBag& response, KeyVault* vault, Bytes& salt) {
    const ByteView given = bytesIn(request, L"saltBytes");
    salt.assign(given.begin(), given.end());
    if (!salt.empty()) return true;

    int64_t length = request.getInt64(L"saltLength", 0);
    if (length == 0) length = defaultSaltLength(name, vault);
    if (length == 0) return refuse(response, L"encipherWithDerivedKey: no saltLength");
    if (length < 0 || length > kMaxSaltLength) return refuse(response, L"encipherWithDerivedKey: bad saltLength");
    salt.resize(length);
    return reportStatus(fillRandom(salt), L"BCryptGenRandom", response);
}

}  // namespace

bool encipherWithDerivedKey(KeyName& name, const PropertyBag& request, PropertyBag& response, ByteView data,
                            SecretBytes& out, KeyVault* vault) {
    if (data.empty()) return refuse(response, L"encipherWithDerivedKey: no data");
    Bytes salt;
    DerivedKey derived;
    if (!chooseSalt(name, request, response, vault, salt) ||
        !deriveKeyPBKDF2(name, salt, request, response, vault, derived) ||
        !runCipher(BCryptEncrypt, L"BCryptEncrypt", derived, request, response, data, out)) {
        return false;
    }
    response.setInt64(L"gen", name.gen);
    response.setBinary(L"salt", salt.data(), salt.size());
    return true;
}

bool decipherWithDerivedKey(KeyName& name, const PropertyBag& request, PropertyBag& response, ByteView data,
                            SecretBytes& out, KeyVault* vault) {
    if (data.empty()) return refuse(response, L"decipherWithDerivedKey: no data");
    const ByteView salt = bytesIn(request, L"salt");
    if (salt.empty()) return refuse(response, L"decipherWithDerivedKey: no salt");
    DerivedKey derived;
    return deriveKeyPBKDF2(name, salt, request, response, vault, derived) &&
           runCipher(BCryptDecrypt, L"BCryptDecrypt", derived, request, response, data, out);
}

}  // namespace CORE
