/// The binary form in which certificates travel. Every number is a little-endian 32-bit word.
///
///     list         number of entries | entries
///     certificate  size | DER
///     key          size of the rest | bits | size of the name | container name in UTF-8, with its zero |
///     CAPIPRIVATEBLOB
///
/// In a list with keys, each certificate is followed by its key, and both count. An object belongs to one thread.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/msg_binary.h>

#include <optional>

#include "libs/common/bytes.h"
#include "libs/common/crypto_handles.h"

namespace CORE {

class CertificateList {
public:
    /// Makes it a list without entries. False when memory is exhausted.
    bool start();

    /// A failure is logged, and leaves a list that must not be used.
    bool appendCertificate(PCCERT_CONTEXT certificate);
    bool appendKeyRecord(NCRYPT_KEY_HANDLE key);

    [[nodiscard]] ByteView bytes() const { return bytes_.bytes(); }

private:
    bool appendEntry(ByteView content);

    MsgBinary bytes_;
    uint32_t entries_ = 0;
};

/// The content of the next entry. A cut one fails the reader.
[[nodiscard]] inline ByteView readEntry(ByteReader& list) {
    return list.take(list.littleEndian<uint32_t>());
}

struct ListedKey {
    wstr container;
    ByteView blob;  ///< inside the entry; never empty

    /// Nothing when the sizes do not fit.
    [[nodiscard]] static std::optional<ListedKey> read(ByteView content);
};

}  // namespace CORE
