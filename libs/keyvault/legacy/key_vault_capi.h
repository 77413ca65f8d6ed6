/// The key store of earlier versions, on CryptoAPI. It is kept to read what they stored, and never writes a record.
///
/// Ownership: the conversion owns it. Threading: it has no lock; use it under the vault's owner lock. Failures are
/// logged and give false.
#pragma once

#include <functional>

#include "libs/keyvault/common/key_record.h"
#include "libs/keyvault/legacy/legacy_tree.h"

namespace CORE {

class KeyVaultCAPI {
public:
    /// Deciphers with the CNG key of that name, if there is one.
    using CngDecipher = std::function<bool(KeyName name, ByteView data, SecretBytes& plain)>;

    KeyVaultCAPI(wstr module, CngDecipher decipherWithKeyName);

    /// Without a legacy tree the store starts empty. `upgradeDue` is set when the tree's key pair has no spare copy.
    bool start(bool& upgradeDue);

    /// Every name with its generations, none of them loaded.
    [[nodiscard]] const KeyTable& listKeys() const { return keys_; }

    /// The key that protects a generation; none when the tree's key pair does.
    bool getEncipherInfo(const KeyName& name, std::optional<KeyName>& encipher);

    /// A generation's description, and its material as a PRIVATEKEYBLOB, a PLAINTEXTKEYBLOB or, if it is no key, as is.
    bool exportPlain(const KeyName& name, PropertyBag& props, SecretBytes& blob);

    /// The same for a key that another program shares.
    bool loadSharedCAPI(const KeyName& name, LegacyTree& publisher, PropertyBag& props, SecretBytes& blob);

    /// Unwraps a SIMPLEBLOB with a PRIVATEKEYBLOB, into a PLAINTEXTKEYBLOB.
    bool importEphemeralKey(ByteView recipientKey, ByteView wrapped, SecretBytes& plain) const;

private:
    bool openOwnTree();
    HCRYPTPROV baseContext();
    const LegacyKey* getKey(LegacyTree& tree, const KeyName& name, PropertyBag* errors);
    bool loadRecord(LegacyTree& tree, const KeyName& name, LegacyKey& key);
    bool decipherBlob(LegacyTree& tree, const std::optional<KeyName>& encipher, ByteView blob, SecretBytes& plain);

    const wstr module_;
    const CngDecipher decipherWithKeyName_;
    UniqueCapiContext baseContext_;  ///< holds the symmetric keys, and so outlives the trees
    LegacyTree own_;
    KeyTable keys_;
    unsigned loadDepth_ = 0;  ///< records that wait for their enciphering key
};

}  // namespace CORE
