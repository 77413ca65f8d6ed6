/// The object through which every key operation goes.
///
/// An operation resolves generation 0 in the names that it is given. It explains a refusal in `response`, and only
/// logs a failure of the system. One that makes a generation answers its number as "gen".
///
/// Ownership: the main vault belongs to the gate of the "KeyVault" queue; the key collections have a second one.
/// Threading: any number of threads, inside the gate; `rekey` needs it locked.
#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/property_bag.h>

#include <memory>

#include "libs/keyvault/common/requests.h"
#include "libs/keyvault/store/key_store.h"

namespace CORE {

class KeyVault {
public:
    /// `owner` is a recursive lock, which guards the key table. For the suffix see `KeyVaultImplementation`.
    explicit KeyVault(coresyncObject& owner, const wchar_t* moduleSuffix = L"");

    /// Must succeed before anything else is used.
    bool init(bool withLegacy) { return pint->init(withLegacy); }

    // ---- Making keys ----

    bool addMaster(KeyName& name, PropertyBag& response);
    bool addContext(uint32_t bits, KeyName& name, PropertyBag& response);

    /// An operational key: an RSA pair or an AES key. With `persist` it is stored under the master key `encipher`.
    bool addKey(bool keyPair, uint32_t length, KeyName& name, KeyName& encipher, bool persist, PropertyBag& response,
                bool checkLength);

    /// The second half of `addKey`, for a caller who has made the key and wants to enter it under a lock of its own.
    bool addUnderMaster(KeyName& name, KeyName& master, Ref<KeyRecord> key, PropertyBag& response);

    /// An AES key, in memory only, that every holder of the same master key and context derives alike.
    bool deriveKey(KeyName& name, KeyName& fromKey, KeyName& context, PropertyBag& response);

    // ---- Asking about keys ----

    bool exist(KeyName& name, PropertyBag& response);
    bool info(KeyName& name, PropertyBag& response);
    bool list(const KeyName& filter, const PropertyBag& request, PropertyBag& response);

    /// A stable identifier of the key's material and the request's "salt", which reveals nothing about the key.
    bool id(KeyName& name, const PropertyBag& request, PropertyBag& response);

    /// The public half of a pair as a CryptoAPI blob, or the key data blob of a symmetric key. `type` and `subType`,
    /// where given, must be the key's. Returns the key; null on failure.
    Ref<KeyRecord> exportKeyBlob(KeyName& name, PropertyBag& response, SecretBytes& out, const wchar_t* type,
                                 const wchar_t* subType);

    // ---- Removing and rekeying ----

    /// Removes every generation. A key whose records cannot be deleted stays.
    bool remove(const wstr& name, PropertyBag& response, bool checkDependents);
    /// Removes every key and withdraws its shares; false when a key or a share stayed.
    bool clear(PropertyBag& response);
    bool rekey();

    // ---- The caller's data ----

    /// The last "extraBytes" of `data` are room that the caller left, not plaintext.
    bool encipher(KeyName& name, const PropertyBag& request, PropertyBag& response, ByteView data, SecretBytes& out);
    bool decipher(KeyName& name, const PropertyBag& request, PropertyBag& response, ByteView data, SecretBytes& out);

    /// Stores data under the operational key `encipher`.
    bool putData(KeyName& name, KeyName& encipher, const PropertyBag& transform, PropertyBag& response, ByteView data);
    /// The data in the clear or, without `decipher`, as its own key and transform encipher it.
    bool getData(KeyName& name, bool decipher, PropertyBag& response, SecretBytes& out);

    bool signHash(KeyName& name, const SignatureData& sig, PropertyBag& response);
    bool signPKCS10(KeyName& name, const SignatureData& sig, PropertyBag& response);

    // ---- Moving keys in and out ----

    bool getKeyRaw(KeyName& name, PropertyBag& response, SecretBytes& out);
    bool putKeyRaw(KeyName& name, KeyName& encipher, bool persist, PropertyBag& response, ByteView data);

    /// A public key travels with proof of possession: a signature of the caller's data followed by the key's blob.
    bool getPublic(KeyName& name, const SignatureData& sig, PropertyBag& response, SecretBytes& out);
    bool putPublic(KeyName& name, const SignatureData& sig, PropertyBag& response, ByteView data);

    /// Wraps every generation of a master key, or one of an operational key, for the holder of `encipher`.
    bool exportKey(KeyName& name, const wchar_t* type, KeyName& encipher, const PropertyBag& transform,
                   PropertyBag& response, SecretBytes& out);
    /// Changes nothing unless every record of the blob is good.
    bool importKey(const wchar_t* type, const PropertyBag& request, PropertyBag& response, ByteView data);

    /// Never null.
    const std::unique_ptr<KeyVaultImplementation> pint;

private:
    [[nodiscard]] coresyncObject& owner() const { return pint->owner(); }
    Ref<KeyRecord> findKeyOfType(KeyName& name, const wchar_t* type, PropertyBag& response);
    bool addGeneration(KeyName& name, Ref<KeyRecord> key, PropertyBag& response);
    bool verifySignature(const KeyRecord& key, ByteView keyBlob, const SignatureData& sig, PropertyBag& response,
                         bool sign);
};

}  // namespace CORE
