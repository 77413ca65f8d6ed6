/// What the main vault needs of the sharing of keys between processes.
///
/// Threading: every call is made inside the gate and may be made under the vault's owner lock, which therefore comes
/// before any lock of the implementation.
#pragma once

#include <relaymesh/ref.h>

#include "libs/keyvault/common/key_record.h"

namespace CORE {

class KeySharing {
public:
    /// Stops watching and gives up every key that was offered.
    virtual ~KeySharing() = default;

    /// Whether this process publishes the name, in the present or the legacy way.
    [[nodiscard]] virtual bool isShared(const wstr& name) = 0;
    [[nodiscard]] virtual bool isSharedCAPI(const wstr& name) = 0;

    /// A generation was added to a name for which `isShared` holds.
    virtual void shareNewGeneration(const KeyName& name) = 0;
    /// A name that this process publishes has gone from the vault.
    virtual void withdraw(const wstr& name) = 0;
    /// The store has a new root key and another current tree.
    virtual void ReshareOnRekeyDone() = 0;

    /// A key that is offered to this process, with generation 0 resolved in `name`; null on any failure. Always called
    /// under the owner lock.
    [[nodiscard]] virtual Ref<KeyRecord> loadShared(KeyName& name) = 0;
    /// Appends the offered generations that match, each after ", " unless `out` is empty, and returns their number.
    virtual uint32_t listShared(const KeyName& filter, wstr& out) = 0;
};

}  // namespace CORE
