/// The CryptoAPI machine key containers in which earlier versions kept their key pairs. Any thread may use these
/// functions; failures are logged.
#pragma once

#include <relaymesh/corestring.h>

#include "libs/common/crypto_handles.h"
#include "libs/common/secret_bytes.h"

namespace CORE {

struct CapiContainer {
    UniqueCapiContext context;
    UniqueCapiKey keyPair;
};

/// What the names of all containers of a module start with.
[[nodiscard]] wstr containerPrefix(const wstr& module);

/// Opens a container with its exchange key pair, which is restored from the key cache if need be. With `bits`, a
/// container or pair that is gone for good is made anew; with 0 a missing container fails and an empty one has no pair.
/// `upgradeDue` is set when the pair has no copy in the key cache.
bool openContainer(const wstr& name, uint32_t bits, CapiContainer& container, bool* upgradeDue = nullptr);

/// A new, empty container in place of any of that name.
[[nodiscard]] UniqueCapiContext recreateContainer(const wstr& name);

/// A container that does not exist is no failure.
bool discardContainer(const wstr& name);

/// The key as an unencrypted blob of that type.
bool exportCapiKey(HCRYPTKEY key, DWORD blobType, SecretBytes& blob);

}  // namespace CORE
