/// What a key store needs of the CryptoAPI store of earlier versions.
///
/// Ownership: the main vault's store owns it and destroys it first. Threading: once the store has started, every call
/// is made under the vault's owner lock.
#pragma once

#include "libs/common/secret_bytes.h"
#include "libs/keyvault/store/key_table.h"

namespace CORE {

struct LegacyTree;

class LegacyKeys {
public:
    /// Ends the delayed upgrade and waits for its thread.
    virtual ~LegacyKeys() = default;

    /// The first and the last step of the store's start: opening the legacy store, and entering its keys into the key
    /// table as `capiKey`. False fails the start.
    virtual bool start() = 0;
    virtual bool enterKeys() = 0;

    /// Converts every generation of a `capiKey` entry and clears that flag. A failure is logged.
    virtual bool importFromCAPI(const KeyName& name, KeyEntry& entry) = 0;

    /// A generation that a legacy publisher shares, as a CNG key in memory; null on failure.
    [[nodiscard]] virtual Ref<KeyRecord> importSharedCAPI(const KeyName& name, LegacyTree& publisher) = 0;

    /// Whether the name was found in the legacy store at the start, converted or not.
    [[nodiscard]] virtual bool isPending(const wstr& name) const = 0;
    /// Keeps the name from being entered again. A failure is logged.
    virtual bool markCAPIRemoved(const wstr& name) = 0;

    /// Unwraps the SIMPLEBLOB of an old export blob with a PRIVATEKEYBLOB, into a PLAINTEXTKEYBLOB.
    virtual bool importEphemeralKey(ByteView recipientKey, ByteView wrapped, SecretBytes& plain) = 0;
};

}  // namespace CORE
