// TLS 1.2 with AES-GCM over memory buffers. One thread may protect while another unprotects.
#pragma once

#include "wine/host/interface.h"

namespace standin {

struct TlsSession;

struct TlsSetup {
    bool server;
    bool askForCertificate;  ///< server only; the peer proves that it holds the key, trust is the caller's matter
    HostBytes certificate;   ///< DER, or empty
    HostBytes privateKey;    ///< a CryptoAPI PRIVATEKEYBLOB
    HostBytes sharedKey;     ///< when not empty, both sides prove this key instead and there are no certificates
    const char* identity;    ///< what the shared key belongs to; both sides must name the same
};

enum class TlsStep : int32_t { Continue, Done, Failed };

constexpr uint32_t kTlsHeaderSize = 13;
constexpr uint32_t kTlsTrailerSize = 16;
constexpr uint32_t kTlsMaxRecordData = 16384;
constexpr uint32_t kSealTagSize = 16;

/// Null when the certificate and its key are unusable or do not match.
RMX_HOST_FUNCTION TlsSession* tlsOpen(const TlsSetup* setup);
RMX_HOST_FUNCTION void tlsClose(TlsSession* session);

/// Takes the peer's records and gives the next ones for the peer, valid until the next call.
RMX_HOST_FUNCTION TlsStep tlsHandshake(TlsSession* session, const HostBytes* input, HostBytes* output);

/// The peer's certificate, valid while the session lives; empty when it sent none.
RMX_HOST_FUNCTION void tlsPeerCertificate(TlsSession* session, HostBytes* certificate);

/// Makes one record of the data, in place.
RMX_HOST_FUNCTION bool tlsEncrypt(TlsSession* session, uint8_t* header, uint8_t* data, uint32_t size, uint8_t* trailer);

/// Decrypts one whole record; its data then lies behind the header.
RMX_HOST_FUNCTION bool tlsDecrypt(TlsSession* session, uint8_t* record, uint32_t size);

/// Protects a message of any size in place, under keys exported from the handshake. Messages are numbered, so one that
/// is replayed, left out or reordered does not open. Without `encrypt` it is only signed.
RMX_HOST_FUNCTION bool tlsSeal(TlsSession* session, uint8_t* data, uint32_t size, bool encrypt, uint8_t* tag);
RMX_HOST_FUNCTION bool tlsUnseal(TlsSession* session, uint8_t* data, uint32_t size, bool encrypted, uint8_t* tag);

}  // namespace standin
