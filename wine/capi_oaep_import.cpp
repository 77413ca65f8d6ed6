// Wine ignores CRYPT_OAEP when it imports a wrapped session key, although it can decrypt with that padding. Its RSA
// decryption works on a whole modulus in place, whatever the length it is given, so the length is checked here.
#include "libs/common/crypto_handles.h"
#include "libs/common/secret_bytes.h"
#include "wine/stand_in.h"

namespace {

using namespace CORE;

BOOL WINAPI importKey(HCRYPTPROV context, const BYTE* data, DWORD size, HCRYPTKEY unwrapper, DWORD flags,
                      HCRYPTKEY* key) {
    const auto real = RMX_REAL(L"advapi32.dll", CryptImportKey);
    if (!(flags & CRYPT_OAEP)) return real(context, data, size, unwrapper, flags, key);

    ByteReader in{byteView(data, size)};
    auto header = in.littleEndian<BLOBHEADER>();
    in.skip(sizeof(ALG_ID));
    SecretBytes secret = secretCopy(in.takeRest());
    DWORD blockBits = 0;
    DWORD room = sizeof blockBits;
    if (!CryptGetKeyParam(unwrapper, KP_BLOCKLEN, reinterpret_cast<BYTE*>(&blockBits), &room, 0)) return FALSE;
    if (header.bType != SIMPLEBLOB || secret.size() != blockBits / 8) {
        SetLastError(NTE_BAD_DATA);
        return FALSE;
    }
    auto length = static_cast<DWORD>(secret.size());
    if (!CryptDecrypt(unwrapper, 0, TRUE, CRYPT_OAEP, secret.data(), &length)) return FALSE;

    header.bType = PLAINTEXTKEYBLOB;
    SecretBytes plain(sizeof header + sizeof length + length);
    ByteWriter out{plain};
    out.littleEndian(header);
    out.littleEndian(length);
    out.put(ByteView{secret}.first(length));
    return real(context, plain.data(), static_cast<DWORD>(plain.size()), 0, flags & ~CRYPT_OAEP, key);
}

}  // namespace

RMX_REPLACE(CryptImportKey, importKey);
