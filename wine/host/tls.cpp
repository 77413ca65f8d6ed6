#include "wine/host/tls.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "wine/host/owned.h"

namespace standin {
namespace {

/// One direction of sealed messages.
class Sealer {
public:
    bool start(SSL* ssl, std::string_view label, bool sealing) {
        uint8_t key[32];
        return SSL_export_keying_material(ssl, key, sizeof key, label.data(), label.size(), nullptr, 0, 0) == 1 &&
               EVP_CipherInit_ex(cipher_.get(), EVP_aes_256_gcm(), nullptr, key, nullptr, sealing) == 1;
    }

    bool seal(uint8_t* data, int size, bool encrypt, uint8_t* tag) {
        return feed(data, size, encrypt) && finish() && control(EVP_CTRL_GCM_GET_TAG, tag);
    }

    bool unseal(uint8_t* data, int size, bool encrypted, uint8_t* tag) {
        return feed(data, size, encrypted) && control(EVP_CTRL_GCM_SET_TAG, tag) && finish();
    }

private:
    bool feed(uint8_t* data, int size, bool encrypted) {
        uint8_t nonce[12]{};
        std::memcpy(nonce, &sequence_, sizeof sequence_);
        ++sequence_;
        return EVP_CipherInit_ex(cipher_.get(), nullptr, nullptr, nullptr, nonce, -1) == 1 &&
               (size == 0 || EVP_CipherUpdate(cipher_.get(), encrypted ? data : nullptr, &size, data, size) == 1);
    }

    bool finish() {
        uint8_t nothing[1];
        int size;
        return EVP_CipherFinal_ex(cipher_.get(), nothing, &size) == 1;
    }

    bool control(int what, uint8_t* tag) { return EVP_CIPHER_CTX_ctrl(cipher_.get(), what, kSealTagSize, tag) == 1; }

    Owned<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free> cipher_{EVP_CIPHER_CTX_new()};
    uint64_t sequence_ = 0;
};

}  // namespace

struct TlsSession {
    Owned<SSL, SSL_free> ssl;
    std::mutex lock;  // reading and writing records share the SSL object
    std::string identity;
    std::vector<uint8_t> sharedKey;
    std::vector<uint8_t> output;
    std::vector<uint8_t> peerCertificate;
    Sealer sending;
    Sealer receiving;

    BIO* fromPeer() const { return SSL_get_rbio(ssl.get()); }
    BIO* toPeer() const { return SSL_get_wbio(ssl.get()); }
};

namespace {

unsigned giveSharedKey(const TlsSession& session, uint8_t* key, unsigned room) {
    if (session.sharedKey.size() > room) return 0;
    std::memcpy(key, session.sharedKey.data(), session.sharedKey.size());
    return session.sharedKey.size();
}

unsigned clientKey(SSL* ssl, const char*, char* identity, unsigned identityRoom, uint8_t* key, unsigned room) {
    const auto& session = *static_cast<TlsSession*>(SSL_get_app_data(ssl));
    if (session.identity.size() >= identityRoom) return 0;
    std::strcpy(identity, session.identity.c_str());
    return giveSharedKey(session, key, room);
}

unsigned serverKey(SSL* ssl, const char* identity, uint8_t* key, unsigned room) {
    const auto& session = *static_cast<TlsSession*>(SSL_get_app_data(ssl));
    return session.identity == identity ? giveSharedKey(session, key, room) : 0;
}

bool useSharedKey(TlsSession& session, const TlsSetup& setup) {
    SSL* ssl = session.ssl.get();
    session.identity = setup.identity;
    session.sharedKey.assign(setup.sharedKey.data, setup.sharedKey.data + setup.sharedKey.size);
    SSL_set_app_data(ssl, &session);
    SSL_set_psk_client_callback(ssl, clientKey);
    SSL_set_psk_server_callback(ssl, serverKey);
    return SSL_set_cipher_list(ssl, "PSK-AES256-GCM-SHA384") == 1;
}

bool useCertificates(SSL* ssl, const TlsSetup& setup) {
    if (setup.askForCertificate) SSL_set_verify(ssl, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    if (SSL_set_cipher_list(ssl, "ECDHE-RSA-AES256-GCM-SHA384") != 1) return false;
    if (setup.certificate.size == 0) return !setup.server;

    const uint8_t* blob = setup.privateKey.data;
    const Owned<EVP_PKEY, EVP_PKEY_free> key{b2i_PrivateKey(&blob, setup.privateKey.size)};
    return key && SSL_use_certificate_ASN1(ssl, setup.certificate.data, setup.certificate.size) == 1 &&
           SSL_use_PrivateKey(ssl, key.get()) == 1 && SSL_check_private_key(ssl) == 1;
}

bool finishHandshake(TlsSession& session) {
    SSL* ssl = session.ssl.get();
    if (const X509* peer = SSL_get0_peer_certificate(ssl)) {
        session.peerCertificate.resize(i2d_X509(peer, nullptr));
        uint8_t* to = session.peerCertificate.data();
        i2d_X509(peer, &to);
    }
    constexpr std::string_view kLabels[] = {"EXPORTER-from-client", "EXPORTER-from-server"};
    const bool server = SSL_is_server(ssl);
    return session.sending.start(ssl, kLabels[server], true) && session.receiving.start(ssl, kLabels[!server], false);
}

bool readExactly(BIO* from, uint8_t* to, int size) {
    return BIO_read(from, to, size) == size;
}

}  // namespace

RMX_HOST_FUNCTION TlsSession* tlsOpen(const TlsSetup* setup) {
    // Windows threads may still be at work while the process exits.
    OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr);
    const Owned<SSL_CTX, SSL_CTX_free> context{SSL_CTX_new(TLS_method())};
    if (!context) return nullptr;
    SSL_CTX_set_security_level(context.get(), 0);  // as on Windows, a weak certificate is the caller's to refuse
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context.get(), TLS1_2_VERSION);
    SSL_CTX_set_options(context.get(), SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
    SSL_CTX_set_session_cache_mode(context.get(), SSL_SESS_CACHE_OFF);

    auto session = std::make_unique<TlsSession>();
    session->ssl.reset(SSL_new(context.get()));
    SSL* ssl = session->ssl.get();
    if (!ssl) return nullptr;
    SSL_set_bio(ssl, BIO_new(BIO_s_mem()), BIO_new(BIO_s_mem()));
    (setup->server ? SSL_set_accept_state : SSL_set_connect_state)(ssl);
    const bool ready = setup->sharedKey.size != 0 ? useSharedKey(*session, *setup) : useCertificates(ssl, *setup);
    return ready ? session.release() : nullptr;
}

RMX_HOST_FUNCTION void tlsClose(TlsSession* session) {
    delete session;
}

RMX_HOST_FUNCTION TlsStep tlsHandshake(TlsSession* session, const HostBytes* input, HostBytes* output) {
    ERR_clear_error();
    BIO_write(session->fromPeer(), input->data, input->size);
    const int result = SSL_do_handshake(session->ssl.get());
    const int error = SSL_get_error(session->ssl.get(), result);

    session->output.resize(BIO_pending(session->toPeer()));
    BIO_read(session->toPeer(), session->output.data(), session->output.size());
    *output = {session->output.data(), session->output.size()};

    if (error == SSL_ERROR_WANT_READ) return TlsStep::Continue;
    return result == 1 && finishHandshake(*session) ? TlsStep::Done : TlsStep::Failed;
}

RMX_HOST_FUNCTION void tlsPeerCertificate(TlsSession* session, HostBytes* certificate) {
    *certificate = {session->peerCertificate.data(), session->peerCertificate.size()};
}

RMX_HOST_FUNCTION bool tlsEncrypt(TlsSession* session, uint8_t* header, uint8_t* data, uint32_t size,
                                  uint8_t* trailer) {
    const std::lock_guard held{session->lock};
    BIO* record = session->toPeer();
    return SSL_write(session->ssl.get(), data, size) == static_cast<int>(size) &&
           readExactly(record, header, kTlsHeaderSize) && readExactly(record, data, size) &&
           readExactly(record, trailer, kTlsTrailerSize);
}

RMX_HOST_FUNCTION bool tlsDecrypt(TlsSession* session, uint8_t* record, uint32_t size) {
    if (size <= kTlsHeaderSize + kTlsTrailerSize) return false;
    const int dataSize = size - kTlsHeaderSize - kTlsTrailerSize;
    const std::lock_guard held{session->lock};
    BIO_write(session->fromPeer(), record, size);
    return SSL_read(session->ssl.get(), record + kTlsHeaderSize, dataSize) == dataSize;
}

RMX_HOST_FUNCTION bool tlsSeal(TlsSession* session, uint8_t* data, uint32_t size, bool encrypt, uint8_t* tag) {
    return session->sending.seal(data, size, encrypt, tag);
}

RMX_HOST_FUNCTION bool tlsUnseal(TlsSession* session, uint8_t* data, uint32_t size, bool encrypted, uint8_t* tag) {
    return session->receiving.unseal(data, size, encrypted, tag);
}

}  // namespace standin
