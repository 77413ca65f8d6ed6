/// The CNG key store behind a vault: its providers, its root key, its registry trees and its key table.
///
/// Every stored generation is one registry value, signed with the root key, which lives only in LSA private data.
///
/// Ownership: a vault owns its store. Threading: callers are inside the vault's gate. The owner lock guards the key
/// table; the look-ups and `insertKey` take it themselves, and whoever chooses a generation holds it until that
/// generation is inserted. Failures are logged and give false or null.
#pragma once

#include <relaymesh/coresync.h>

#include <array>
#include <functional>
#include <memory>

#include "libs/keyvault/common/cng.h"
#include "libs/keyvault/store/export_blob.h"
#include "libs/keyvault/store/key_sharing.h"
#include "libs/keyvault/store/key_tree.h"
#include "libs/keyvault/store/legacy_keys.h"
#include "libs/keyvault/store/registry.h"

namespace CORE {

enum class HashIndex : uint32_t { Sha1, Sha256, Sha384, Sha512, HmacSha256, HmacSha384, HmacSha512, Count };

class KeyVaultImplementation {
public:
    /// Finds the key that enciphers a record, among the keys that the record came from.
    using EncipherLookup = std::function<Ref<KeyRecord>(KeyName& name, PropertyBag* errors)>;

    /// The store is named after the executable, followed by `moduleSuffix`.
    KeyVaultImplementation(coresyncObject& owner, const wchar_t* moduleSuffix);
    KeyVaultImplementation(const KeyVaultImplementation&) = delete;
    KeyVaultImplementation& operator=(const KeyVaultImplementation&) = delete;
    ~KeyVaultImplementation();

    /// Called once, before anything else. A store whose records do not go with its root key fails, and stays as it is.
    bool init(bool withLegacy);

    // ---- The key table. Generation 0 is resolved in `name`; refusals are explained in `errors` ----

    /// An existing generation, local or shared, loaded.
    [[nodiscard]] Ref<KeyRecord> findKey(KeyName& name, PropertyBag* errors);

    /// Whether the generation can be added.
    bool findKeyForAdd(KeyName& name, PropertyBag* errors);

    /// Enters a generation, and publishes it if its name is shared.
    void insertKey(const KeyName& name, Ref<KeyRecord> key);

    /// Hold the owner lock.
    [[nodiscard]] KeyTable& keyTable() { return keys_; }

    // ---- Records ----

    /// Writes a generation that is not in the table yet into the current tree, and marks it as stored.
    bool addPersist(const KeyName& name, KeyRecord& key);

    /// The two halves of `addPersist`, for a caller who must know that a record can be made before it changes anything.
    bool createKeyBlob(const KeyRecord& key, bool registry, SecretBytes& record);
    bool writeRecord(const KeyName& name, ByteView record);

    /// Deletes every record of a name, and returns the system's error code; a name without records is no failure.
    LSTATUS deleteRecords(const wstr& name);

    /// Verifies a stored record of this store or of a publisher's against `root`, checks that it is `name`, and loads
    /// it. Hold the owner lock. A chain of enciphering keys that does not end fails.
    [[nodiscard]] Ref<KeyRecord> loadBlob(const KeyName& name, ByteView record, BCRYPT_KEY_HANDLE root,
                                          const EncipherLookup& findEncipherKey);

    /// Gives a described key the material in a clear blob; `pairBlobType` is the form in which a pair comes.
    bool importMaterial(KeyRecord& key, ByteView blob, const wchar_t* pairBlobType) const;

    /// Loads an export record, whatever its name.
    [[nodiscard]] Ref<KeyRecord> loadExportRecord(ByteView record);

    /// Rewrites every record under a new root key into the other tree. Lock the gate. Whenever this fails or the
    /// process dies, all keys are there under one of the two roots.
    bool rekey();

    // ---- Cryptography ----

    /// AES-CBC with PKCS #7 padding, or RSA with PKCS #1 version 1.5 and little-endian ciphertext, unless `transform`
    /// says otherwise.
    static bool encrypt(BCRYPT_KEY_HANDLE key, bool asymmetric, ByteView data, const PropertyBag& transform,
                        SecretBytes& out);
    static bool decrypt(BCRYPT_KEY_HANDLE key, bool asymmetric, ByteView data, const PropertyBag& transform,
                        SecretBytes& out);

    [[nodiscard]] const KeyHashParams* hashByIndex(HashIndex index);
    /// By its exact CNG name, or the identifier of the RSA signature that uses it.
    [[nodiscard]] const KeyHashParams* hashByName(const wstr& name);

    /// Reads the header of a key export and decrypts its payload with the key that it names.
    bool mblobHeaderGet(ByteView in, ExportBlob& blob, SecretBytes& payload, PropertyBag& response);

    [[nodiscard]] BCRYPT_ALG_HANDLE rsa() const { return m_hAlgAsym.get(); }
    [[nodiscard]] BCRYPT_ALG_HANDLE aes() const { return m_hAlgSym.get(); }

    // ---- For the sharing, the legacy store and the collections ----

    [[nodiscard]] coresyncObject& owner() const { return *owner_; }
    /// Machine-wide; serialises the processes that read each other's trees and root keys.
    [[nodiscard]] coremutex& storeLock() { return mutex_; }
    [[nodiscard]] const wstr& module() const { return module_; }
    [[nodiscard]] HKEY moduleKey() const { return moduleKey_.get(); }
    /// The current tree and its number, 1 or 2, change only while the gate is locked.
    [[nodiscard]] HKEY treeKey() const { return tree_.key.get(); }
    [[nodiscard]] int treeNumber() const { return tree_.number; }
    [[nodiscard]] SECURITY_ATTRIBUTES* securityAttributes() { return security_.attributes(); }

    /// Null in a store without. The sharing is set before the gate opens, and taken away after it has stopped.
    [[nodiscard]] LegacyKeys* legacy() const { return legacy_.get(); }
    [[nodiscard]] bool hasLegacyStore() const { return legacy_ != nullptr; }
    [[nodiscard]] KeySharing* sharing() const { return sharing_; }
    void setSharing(KeySharing* sharing) { sharing_ = sharing; }

private:
    static constexpr ULONG kRootKeyBits = 3072;

    bool openProviders();
    bool openModuleKey();
    bool loadRootKey();
    bool startTree();
    bool preferVerifiedTree(KeyTrees& trees);
    bool createRootKey();
    bool storeRootKey(BCRYPT_KEY_HANDLE root, const wchar_t* failure);

    Ref<KeyRecord> loadKey(const KeyName& name, KeyEntry& entry);
    bool verifyRecord(ByteView record, BCRYPT_KEY_HANDLE root);
    bool sealRecord(const KeyRecord& key, BCRYPT_KEY_HANDLE root, SecretBytes& record);
    bool writeRecord(HKEY tree, const KeyName& name, ByteView record);
    bool rewriteAll(HKEY newTree, BCRYPT_KEY_HANDLE newRoot);
    bool commitRekey(HKEY newTree, BCRYPT_KEY_HANDLE newRoot);
    UniqueCngKey unwrapEphemeralKey(const KeyRecord& recipient, const PropertyBag& header);

    Ref<coresyncObject> owner_;
    coremutex mutex_;
    wstr module_;
    OwnerOnlySecurity security_;
    UniqueKey moduleKey_;
    KeyTree tree_;

    // The providers come before everything that holds their keys.
    UniqueCngAlgorithm m_hAlgAsym;
    UniqueCngAlgorithm m_hAlgSym;
    corecritsec hashLock_;
    std::array<KeyHashParams, static_cast<size_t>(HashIndex::Count)> hashes_;
    const KeyHashParams* m_kvHash = nullptr;  ///< signs the records
    UniqueCngKey m_hRootCrypt;

    KeyTable keys_;
    unsigned loadDepth_ = 0;  ///< records that wait for their enciphering key; under the owner lock
    KeySharing* sharing_ = nullptr;
    std::unique_ptr<LegacyKeys> legacy_;
};

}  // namespace CORE
