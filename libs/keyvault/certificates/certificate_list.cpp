#include "libs/keyvault/certificates/certificate_list.h"

#include "libs/keyvault/certificates/store_access.h"
#include "libs/keyvault/certificates/stored_key.h"
#include "libs/keyvault/common/cng.h"
#include "libs/keyvault/common/failures.h"

namespace CORE {

bool CertificateList::start() {
    entries_ = 0;
    return bytes_.set(&entries_, sizeof entries_, /*copy=*/true, /*own=*/true, /*wipeBytes=*/true);
}

bool CertificateList::appendEntry(ByteView content) {
    const uint32_t size = sizeOf(content);
    if (!bytes_.append(&size, sizeof size) || !bytes_.append(content.data(), size)) return false;
    ByteWriter{bytes_.bytes()}.littleEndian(++entries_);
    return true;
}

bool CertificateList::appendCertificate(PCCERT_CONTEXT certificate) {
    if (appendEntry(encodingOf(certificate))) return true;
    SysMessage(kError, L"OutOfMem copying certificates");
    return false;
}

bool CertificateList::appendKeyRecord(NCRYPT_KEY_HANDLE key) {
    DWORD bits = 0;
    wstr container;
    SecretBytes blob;
    if (!getKeyLength(key, bits) || !getKeyName(key, container) || !exportPrivateKey(key, blob)) return false;

    const mstr utf8 = container._mstr();
    const ByteView name = byteView(utf8.c_str(), utf8.length() + 1);
    SecretBytes content(2 * sizeof(uint32_t) + name.size() + blob.size());
    ByteWriter out{content};
    out.littleEndian<uint32_t>(bits);
    out.littleEndian<uint32_t>(sizeOf(name));
    out.put(name);
    out.put(blob);
    return appendEntry(content) || logFailure(g_errlogOutOfMem);
}

std::optional<ListedKey> ListedKey::read(ByteView content) {
    ByteReader in{content};
    in.skip(sizeof(uint32_t));  // the blob has the number of bits too
    const ByteView name = readEntry(in);
    if (in.atEnd()) return std::nullopt;
    const std::string utf8{name.begin(), name.end()};
    return ListedKey{wstr::to_wstr(utf8.c_str()), in.takeRest()};
}

}  // namespace CORE
