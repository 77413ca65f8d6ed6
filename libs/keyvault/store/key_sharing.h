/// What the main vault needs of the sharing of keys between processes.
///
/// Threading: every call is made inside the gate and may be made under the vault's owner lock, which therefore comes
/// before any lock of the implementation.
#pragma once

#include <relaymesh/ref.h>

#include "libs/keyvault/common/key_record.h"

namespace CORE {

inline constexpr wchar_t kSharedKeyMissing[] = L"The shared name does not exist or failed to load";

class KeySharing {
public:
    /// Stops watching and gives up every key that was offered.
    virtual ~KeySharing() = default;

    /// Offers a stored key to the programs named, by their base names with commas between, until `unshare`; also while
    /// this process is not running. A refusal is explained in `response`, a failure of the system logged.
    virtual bool share(KeyName& name, wstr ShareToExeNames, PropertyBag& response) = 0;
    virtual bool unshare(KeyName& name, PropertyBag& response) = 0;

    /// Whether this process publishes the name, in the present or the legacy way.
    [[nodiscard]] virtual bool isShared(const wstr& name) = 0;
    [[nodiscard]] virtual bool isSharedCAPI(const wstr& name) = 0;

    /// A generation was added to a name for which `isShared` holds. Called under the owner lock.
    virtual void shareNewGeneration(const KeyName& name) = 0;
    /// Stops publishing a name, whether or not the vault still has it. A failure is logged.
    virtual bool withdraw(const wstr& name) = 0;
    /// The store has a new root key and another current tree.
    virtual void ReshareOnRekeyDone() = 0;
    /// A legacy key was converted; if it was shared the legacy way, it is now published. Called under the owner lock.
    virtual void ShareCapiImported(const wstr& name) = 0;

    /// A key that is offered to this process, with generation 0 resolved in `name`; null on any failure. Always called
    /// under the owner lock.
    [[nodiscard]] virtual Ref<KeyRecord> loadShared(KeyName& name) = 0;
    /// Appends the offered generations that match, each after ", " unless `out` is empty, and returns their number.
    virtual uint32_t listShared(const KeyName& filter, wstr& out) = 0;
};

}  // namespace CORE
