// What the stand-ins for the gaps in Wine's BCrypt share.
#pragma once

#include "libs/common/crypto_handles.h"
#include "libs/common/secret_bytes.h"
#include "wine/stand_in.h"

#define RMX_REAL_BCRYPT(Name) RMX_REAL(L"bcrypt.dll", Name)

namespace standin::bcrypt {

constexpr NTSTATUS kSuccess = 0;
constexpr auto kInvalidHandle = static_cast<NTSTATUS>(0xC0000008);
constexpr auto kInvalidParameter = static_cast<NTSTATUS>(0xC000000D);
constexpr auto kBufferTooSmall = static_cast<NTSTATUS>(0xC0000023);
constexpr auto kDataError = static_cast<NTSTATUS>(0xC000003E);
constexpr auto kNotSupported = static_cast<NTSTATUS>(0xC00000BB);

constexpr ULONG kAesBlock = 16;

/// Wine does not tell a key's algorithm, so these go by what it can do. `isAes` takes a provider too.
bool isAes(BCRYPT_HANDLE object);
bool isRsaKey(BCRYPT_KEY_HANDLE key);

/// A key as Wine exports it; empty when it does not.
CORE::SecretBytes wineBlobOf(BCRYPT_KEY_HANDLE key, const wchar_t* blobType);

/// An RSA key as a CryptoAPI blob; empty when it has no such half.
CORE::SecretBytes capiBlobOf(BCRYPT_KEY_HANDLE key, bool isPrivate);

/// Hands a result to the caller, or only its size when there is no buffer.
NTSTATUS deliver(CORE::ByteView result, PUCHAR output, ULONG room, ULONG* size);

}  // namespace standin::bcrypt
