#include "wine/host/rsa.h"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "wine/host/owned.h"

namespace standin {
namespace {

using Key = Owned<EVP_PKEY, EVP_PKEY_free>;
using Number = Owned<BIGNUM, BN_clear_free>;

Key readKey(HostBytes blob, bool isPrivate) {
    const uint8_t* next = blob.data;
    const auto size = static_cast<long>(blob.size);
    return Key{isPrivate ? b2i_PrivateKey(&next, size) : b2i_PublicKey(&next, size)};
}

bool setPadding(EVP_PKEY_CTX* context, const RsaOperation& operation) {
    if (operation.padding != RsaPadding::Oaep) {
        const int padding = operation.padding == RsaPadding::Pkcs1 ? RSA_PKCS1_PADDING : RSA_NO_PADDING;
        return EVP_PKEY_CTX_set_rsa_padding(context, padding) > 0;
    }
    const EVP_MD* hash = EVP_get_digestbyname(operation.oaepHash);
    const HostBytes label = operation.oaepLabel;
    return hash && EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_OAEP_PADDING) > 0 &&
           EVP_PKEY_CTX_set_rsa_oaep_md(context, hash) > 0 &&
           (label.size == 0 || EVP_PKEY_CTX_set0_rsa_oaep_label(context, OPENSSL_memdup(label.data, label.size),
                                                                static_cast<int>(label.size)) > 0);
}

/// A failure must not be left in the thread's error queue, where TLS would take it for its own.
bool settled(bool result) {
    ERR_clear_error();
    return result;
}

}  // namespace

bool rsaRun(const RsaOperation* operation, uint8_t* output, uint64_t* size) {
    const Key key = readKey(operation->key, operation->decrypt);
    const Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free> context{key ? EVP_PKEY_CTX_new(key.get(), nullptr) : nullptr};
    const auto start = operation->decrypt ? EVP_PKEY_decrypt_init : EVP_PKEY_encrypt_init;
    const auto run = operation->decrypt ? EVP_PKEY_decrypt : EVP_PKEY_encrypt;
    return settled(context && start(context.get()) > 0 && setPadding(context.get(), *operation) &&
                   run(context.get(), output, size, operation->input.data, operation->input.size) > 0);
}

bool rsaIsConsistent(const HostBytes* privateKey) {
    const Key key = readKey(*privateKey, true);
    if (!key) return settled(false);
    const auto number = [&](const char* name) {
        BIGNUM* value = nullptr;
        EVP_PKEY_get_bn_param(key.get(), name, &value);
        return Number{value ? value : BN_new()};
    };
    const Owned<BN_CTX, BN_CTX_free> scratch{BN_CTX_new()};
    const Number result{BN_new()};
    const auto areInverse = [&](const Number& a, const Number& b, const Number& modulus) {
        return BN_mod_mul(result.get(), a.get(), b.get(), modulus.get(), scratch.get()) && BN_is_one(result.get());
    };

    const Number p = number(OSSL_PKEY_PARAM_RSA_FACTOR1), q = number(OSSL_PKEY_PARAM_RSA_FACTOR2);
    const Number e = number(OSSL_PKEY_PARAM_RSA_E), d = number(OSSL_PKEY_PARAM_RSA_D);
    const bool factors = BN_mul(result.get(), p.get(), q.get(), scratch.get()) &&
                         BN_cmp(result.get(), number(OSSL_PKEY_PARAM_RSA_N).get()) == 0 &&
                         areInverse(number(OSSL_PKEY_PARAM_RSA_COEFFICIENT1), q, p);
    return settled(factors && BN_sub_word(p.get(), 1) && BN_sub_word(q.get(), 1) && areInverse(e, d, p) &&
                   areInverse(e, d, q) && areInverse(e, number(OSSL_PKEY_PARAM_RSA_EXPONENT1), p) &&
                   areInverse(e, number(OSSL_PKEY_PARAM_RSA_EXPONENT2), q));
}

}  // namespace standin
