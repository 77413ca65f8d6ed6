/*
 * Works out how many bytes to reserve before and after the data of one packet when it is
 * encrypted. The connection's protocol and algorithm identifiers are looked up in tables to give a
 * suite, from which the header and trailer are calculated. The result is then compared with the
 * sizes Windows reports, and the larger of each is used. An unknown cipher or hash falls back to
 * assumed lengths with a warning, but an unknown protocol gives no layout at all.
 */
#include "security/tls/record_layout.h"

#include <relaymesh/log.h>

#include <algorithm>
#include <array>

namespace CORE {
namespace {

/// Type, version and length.
constexpr uint32_t kRecordHeaderSize = 5;

/// Stands for the length of an initialisation vector, block or digest that is not known.
constexpr uint32_t kUnknownLength = 32;

struct Protocol {
    const wchar_t* name;
    DWORD serverBit;
    DWORD clientBit;
    bool explicitIv;  ///< Every record carries its own.
    bool aeadAllowed;
};

constexpr Protocol sslProtocols[] = {
    {L"SSLv2", SP_PROT_SSL2_SERVER, SP_PROT_SSL2_CLIENT, false, false},
    {L"SSLv3", SP_PROT_SSL3_SERVER, SP_PROT_SSL3_CLIENT, false, false},
    {L"TLSv1", SP_PROT_TLS1_SERVER, SP_PROT_TLS1_CLIENT, false, false},
    {L"TLSv1.1", SP_PROT_TLS1_1_SERVER, SP_PROT_TLS1_1_CLIENT, true, false},
    {L"TLSv1.2", SP_PROT_TLS1_2_SERVER, SP_PROT_TLS1_2_CLIENT, true, true},
};

enum class Kind : uint32_t { Block = 1, Stream = 2, Aead = 4, KeyExchange = 8, Hash = 0x20 };

struct Algorithm {
    const wchar_t* name;
    Kind kind;
    uint32_t size;  ///< Of a cipher's block or a hash's digest.
    // Unused places are zero, which is why findAlgorithm must refuse an identifier of zero.
    std::array<ALG_ID, 4> ids;
    // For a block cipher the vector is as long as the block, so most rows leave this out. The AEAD
    // rows set it apart from the size.
    uint32_t ivSize = size;
};

constexpr ALG_ID kEphemeralEcdh = 0xAA06;

constexpr Algorithm sslAlgorithms[] = {
    {L"AES", Kind::Block, 16, {CALG_AES_128, CALG_AES_192, CALG_AES_256, CALG_AES}},
    {L"DES", Kind::Block, 8, {CALG_DES, CALG_DESX}},
    {L"3DES", Kind::Block, 8, {CALG_3DES, CALG_3DES_112}},
    {L"RC5", Kind::Block, 16, {CALG_RC5}},
    {L"RC4", Kind::Stream, 0, {CALG_RC4}},
    {L"RC2", Kind::Block, 8, {CALG_RC2}},
    {L"DH", Kind::KeyExchange, 0, {CALG_DH_SF}},
    {L"DHE", Kind::KeyExchange, 0, {CALG_DH_EPHEM}},
    {L"ECDH", Kind::KeyExchange, 0, {CALG_ECDH}},
    {L"ECDHE", Kind::KeyExchange, 0, {kEphemeralEcdh}},
    {L"RSA", Kind::KeyExchange, 0, {CALG_RSA_KEYX}},
    {L"SHA1", Kind::Hash, 20, {CALG_SHA1}},
    {L"SHA256", Kind::Hash, 32, {CALG_SHA_256}},
    {L"SHA384", Kind::Hash, 48, {CALG_SHA_384}},
    {L"SHA512", Kind::Hash, 64, {CALG_SHA_512}},
    {L"MD2", Kind::Hash, 16, {CALG_MD2}},
    {L"MD4", Kind::Hash, 16, {CALG_MD4}},
    {L"MD5", Kind::Hash, 16, {CALG_MD5}},
};

// identify compares addresses with this entry, so AES must stay first in the table.
constexpr const Algorithm& kAes = sslAlgorithms[0];

/// Windows reports these as plain AES. Only the size of the record header gives the mode away.
constexpr Algorithm kAeadModes[] = {
    {L"AESCCM", Kind::Aead, 0, {}, 12},
    {L"AESGCM", Kind::Aead, 16, {}, 8},
};

const Protocol* findProtocol(DWORD bits) {
    const auto* const found = std::ranges::find_if(sslProtocols, [bits](const Protocol& protocol) {
        // Matches when at least one bit is set and none lies outside the protocol's own pair. For
        // TLSv1.2 that pair is 0x400 and 0x800, so 0x800 matches, while 0x880 matches no row.
        return bits != 0 && (bits & ~(protocol.serverBit | protocol.clientBit)) == 0;
    });
    return found == std::end(sslProtocols) ? nullptr : found;
}

const Algorithm* findAlgorithm(ALG_ID id) {
    const auto* const found = std::ranges::find_if(sslAlgorithms, [id](const Algorithm& algorithm) {
        return id != 0 && std::ranges::count(algorithm.ids, id) != 0;
    });
    return found == std::end(sslAlgorithms) ? nullptr : found;
}

const wchar_t* nameOf(const Algorithm* algorithm) {
    return algorithm ? algorithm->name : L"Unknown";
}

struct Suite {
    const Protocol* protocol;
    const Algorithm* keyExchange;
    const Algorithm* cipher;
    const Algorithm* hash;
};

Suite identify(const SecPkgContext_ConnectionInfo& connection, uint32_t platformHeader) {
    Suite suite{findProtocol(connection.dwProtocol), findAlgorithm(connection.aiExch),
                findAlgorithm(connection.aiCipher), findAlgorithm(connection.aiHash)};
    // Only TLSv1.2 with plain AES is looked at further; elsewhere the reported cipher stands.
    if (!suite.protocol || !suite.protocol->aeadAllowed || suite.cipher != &kAes) return suite;
    for (const Algorithm& mode : kAeadModes) {
        // A header of 5 + 8 = 13 bytes means AESGCM and 5 + 12 = 17 means AESCCM. With 5 + 16 =
        // 21, or when Windows gives no size, the cipher stays AES. The two vector lengths must
        // differ, or the later row would win.
        if (platformHeader != kRecordHeaderSize + mode.ivSize) continue;
        suite.cipher = &mode;
        SysMessage(kDebug, L"Replaced cipher with %s", mode.name);
    }
    return suite;
}

void trace(const Suite& suite, const SecPkgContext_ConnectionInfo& connection) {
    if (suite.protocol) {
        SysMessage(kTrace, L"Protocol = 0x%X (%s %s)", connection.dwProtocol, suite.protocol->name,
                   connection.dwProtocol == suite.protocol->clientBit ? L"client" : L"server");
    }
    if (suite.keyExchange) {
        SysMessage(kTrace, L"KeyExch  = 0x%X (%s %u)", connection.aiExch, suite.keyExchange->name,
                   connection.dwExchStrength);
    }
    if (suite.cipher) {
        SysMessage(kTrace, L"Cipher   = 0x%X (%s %u)", connection.aiCipher, suite.cipher->name,
                   connection.dwCipherStrength);
    }
    if (suite.hash) SysMessage(kTrace, L"Hash     = 0x%X (%s)", connection.aiHash, suite.hash->name);
}

struct CipherLengths {
    uint32_t iv = kUnknownLength;
    uint32_t block = kUnknownLength;
};

CipherLengths lengthsOf(const Algorithm* cipher) {
    if (!cipher) {
        SysMessage(kWarn, L"Cipher unknown, ivLen: %u, blockLen: %u", kUnknownLength, kUnknownLength);
        return {};
    }
    const auto known = [cipher](const wchar_t* format) {
        SysMessage(kTrace, format, cipher->name, cipher->ivSize, cipher->size);
        return CipherLengths{cipher->ivSize, cipher->size};
    };
    switch (cipher->kind) {
        case Kind::Block: return known(L"Cipher %s, type: Block, ivLen: %u, blockLen: %u");
        case Kind::Stream: return known(L"Cipher %s, type: Stream, ivLen: %u, blockLen: %u");
        case Kind::Aead: return known(L"Cipher %s, type: AEAD, ivLen: %u, blockLen: %u");
        // The table also holds hashes and key exchanges, so an identifier can be known and still
        // not be a cipher. It is then treated like an unknown one.
        default:
            SysMessage(kWarn, L"Invalid cipher type, type: %u, ivLen: %u, blockLen: %u",
                       static_cast<uint32_t>(cipher->kind), kUnknownLength, kUnknownLength);
            return {};
    }
}

uint32_t digestLengthOf(const Algorithm* hash) {
    if (!hash) {
        SysMessage(kWarn, L"Hash unknown, digestLen: %u", kUnknownLength);
        return kUnknownLength;
    }
    if (hash->kind != Kind::Hash) {
        SysMessage(kWarn, L"Invalid hash type, type: %u, digestLen: %u", static_cast<uint32_t>(hash->kind),
                   kUnknownLength);
        return kUnknownLength;
    }
    SysMessage(kTrace, L"Hash %s, digestLen: %u", hash->name, hash->size);
    return hash->size;
}

// The suite must have a protocol, as it is used here without a test; recordLayoutOf returns before
// this call when there is none. Cipher and hash may be null.
RecordLayout layoutOfOneRecord(const Suite& suite) {
    const CipherLengths cipher = lengthsOf(suite.cipher);
    const uint32_t digest = digestLengthOf(suite.hash);
    // An AEAD cipher authenticates the record itself, so no separate digest follows the data. An
    // unknown cipher adds none either, and its trailer is just the assumed 32 bytes.
    const bool carriesDigest = suite.cipher && suite.cipher->kind != Kind::Aead;
    // TLSv1.2 with AES and SHA256 gives a header of 5 + 16 = 21 and a trailer of 16 + 32 = 48. The
    // whole block in the trailer leaves room for the longest padding that fills up a block.
    return {.header = kRecordHeaderSize + (suite.protocol->explicitIv ? cipher.iv : 0),
            .trailer = cipher.block + (carriesDigest ? digest : 0)};
}

}  // namespace

std::optional<RecordLayout> recordLayoutOf(const SecPkgContext_ConnectionInfo& connection,
                                           const SecPkgContext_StreamSizes& sizes) {
    const RecordLayout platform{sizes.cbHeader, sizes.cbTrailer};
    // The size reported by Windows is needed already here, since it tells the AES modes apart.
    const Suite suite = identify(connection, platform.header);
    trace(suite, connection);
    // Comes after the trace, so that the algorithms of an unsupported connection are still logged.
    if (!suite.protocol) {
        SysMessage(kError, L"Unsupported SSL protocol: 0x%X", connection.dwProtocol);
        return std::nullopt;
    }

    RecordLayout layout = layoutOfOneRecord(suite);
    // Sizes that are both zero mean Windows gave none, so there is nothing to compare. A
    // difference is only logged, and the maximum below settles it.
    if (platform != RecordLayout{} && platform != layout) {
        SysMessage(kWarn,
                   L"Calculated SSL header/trailer length do not matchplatform provided length, cipher: %s, hash: %s, "
                   L"headerLen: %u, trailerLen: %u, platformHeaderLen: %u, platformTrailerLen: %u, ",
                   nameOf(suite.cipher), nameOf(suite.hash), layout.header, layout.trailer, platform.header,
                   platform.trailer);
    }
    // Where the next initialisation vector is predictable, Windows may split a record in two.
    if (suite.cipher && suite.cipher->kind == Kind::Block && !suite.protocol->explicitIv) {
        // The trailer must then hold the first record's trailer and the whole frame of the second.
        // TLSv1 with AES and SHA1 has a header of 5 and a trailer of 16 + 20 = 36, which becomes 5
        // + 2 * 36 = 77.
        layout.trailer = layout.header + 2 * layout.trailer;
    }
    // Each part is raised on its own, so neither falls below what Windows asks for, and sizes of
    // zero leave the calculated ones in place.
    layout = {std::max(layout.header, platform.header), std::max(layout.trailer, platform.trailer)};

    SysMessage(kDebug, L"SSL connection info, protocol: %s, cipher: %s, hash: %s, headerLen: %u, trailerLen: %u",
               suite.protocol->name, nameOf(suite.cipher), nameOf(suite.hash), layout.header, layout.trailer);
    return layout;
}

}  // namespace CORE
