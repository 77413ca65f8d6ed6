/// The private keys of certificates: machine keys of the software key storage provider, which CryptoAPI can open too.
/// Any thread may call these functions; those that give false or no handle have logged why.
#pragma once

#include <relaymesh/corestring.h>

#include "libs/common/crypto_handles.h"
#include "libs/common/secret_bytes.h"

namespace CORE {

/// Whether there is a key of that name, even one that this process may not open.
[[nodiscard]] bool storedKeyExists(const wstr& container);

/// The name with a new UUID behind it.
[[nodiscard]] wstr uniqueContainerName(const wstr& container);

/// Both store an exportable RSA key, in place of any other of that name.
[[nodiscard]] UniqueNcrypt createStoredKey(const wstr& container, DWORD bits);
bool importStoredKey(const wstr& container, ByteView capiPrivateBlob);

void deleteStoredKey(UniqueNcrypt key);

bool getKeyLength(NCRYPT_KEY_HANDLE key, DWORD& bits);
bool getKeyName(NCRYPT_KEY_HANDLE key, wstr& container);
bool exportPrivateKey(NCRYPT_KEY_HANDLE key, SecretBytes& capiPrivateBlob);

}  // namespace CORE
