#include "libs/keyvault/certificates/certificate_payload.h"

#include <string_view>

#include "libs/keyvault/common/base64.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/common/key_record.h"
#include "libs/keyvault/queue/key_vault_queue.h"
#include "libs/keyvault/vault/derived_keys.h"

namespace CORE {
namespace {

constexpr std::string_view kSsoMarker = "{SSO-AES:1}";
constexpr int kSsoSaltSize = 8;
constexpr int kSsoIterations = 1500;
constexpr size_t kBlockSize = 16;
constexpr uint8_t kFiller = 0x1B;

/// More would let a blob hold a thread, and the gate, for as long as its author likes.
constexpr int64_t kMaxIterations = 10'000'000;

bool isSso(const PropertyBag& header) {
    return header.get(L"name", L"").equalsi(kSsoKeyName);
}

void useSsoDerivation(PropertyBag& header) {
    header.set(L"hashAlgorithm", L"SHA1");
    header.setInt(L"saltLength", kSsoSaltSize);
    header.setInt(L"iterations", kSsoIterations);
    header.remove(L"saltBytes", /*all=*/true);
}

SecretBytes withFiller(ByteView list) {
    SecretBytes plain(kBlockSize - list.size() % kBlockSize, kFiller);
    plain.back() = 0;
    plain.insert(plain.end(), list.begin(), list.end());
    return plain;
}

void dropFiller(SecretBytes& plain) {
    const auto limit = plain.begin() + static_cast<ptrdiff_t>(std::min(plain.size(), kBlockSize));
    if (const auto zero = std::find(plain.begin(), limit, 0); zero != limit) plain.erase(plain.begin(), zero + 1);
}

Bytes ssoText(ByteView salt, ByteView ciphertext) {
    Bytes salted{salt.begin(), salt.end()};
    salted.insert(salted.end(), ciphertext.begin(), ciphertext.end());
    const mstr base64 = toBase64(salted)._mstr();

    Bytes text{kSsoMarker.begin(), kSsoMarker.end()};
    text.insert(text.end(), base64.view().begin(), base64.view().end());
    return text;
}

/// Salt and ciphertext; empty without the marker.
SecretBytes decodeSsoText(ByteView text) {
    ByteReader in{text};
    if (!std::ranges::equal(in.take(kSsoMarker.size()), kSsoMarker)) return {};
    const ByteView base64 = in.takeRest();
    return fromBase64(std::wstring{base64.begin(), base64.end()});
}

/// `cipher` is `encipherWithDerivedKey` or its reverse.
bool runInsideGate(decltype(&encipherWithDerivedKey) cipher, const PropertyBag& header, uint32_t gen, ByteView in,
                   SecretBytes& out, PropertyBag& response) {
    if (header.getInt64(L"iterations", 0) > kMaxIterations) return refuse(response, L"too many iterations");

    const GateEntry inside{keyVaultGate()};
    if (!inside) return false;
    KeyVault* vault = KeyVaultMainInstance();
    if (!vault) return refuse(response, L"Failed to initiate keyVault");
    KeyName name{.name = header.get(L"name", L""), .gen = gen};
    return cipher(name, header, response, in, out, vault);
}

}  // namespace

bool sealCertificateList(ByteView list, PropertyBag& header, Bytes& payload, PropertyBag& response) {
    const bool sso = isSso(header);
    if (sso) useSsoDerivation(header);
    const SecretBytes plain = sso ? withFiller(list) : secretCopy(list);
    SecretBytes ciphertext;
    if (!runInsideGate(encipherWithDerivedKey, header, generationIn(header, L"gen"), plain, ciphertext, response)) {
        return false;
    }

    const ByteView salt = response.getBinary(L"salt");
    header.set(L"masterGeneration", response.get(L"gen"));
    header.setBinary(L"salt", salt.data(), salt.size());
    payload = sso ? ssoText(salt, ciphertext) : Bytes{ciphertext.begin(), ciphertext.end()};
    response.clear();
    return true;
}

bool openCertificateList(ByteView payload, const PropertyBag& header, SecretBytes& list, PropertyBag& response) {
    // "gen" is what the exporter asked for, usually 0; the key may have had new generations since.
    uint32_t gen = generationIn(header, L"masterGeneration");
    if (gen == 0) gen = generationIn(header, L"gen");
    if (!isSso(header)) return runInsideGate(decipherWithDerivedKey, header, gen, payload, list, response);

    const SecretBytes salted = decodeSsoText(payload);
    ByteReader in{salted};
    const ByteView salt = in.take(kSsoSaltSize);
    if (in.failed()) return refuse(response, L"SECURITYMGRSSO bad header");

    PropertyBag derivation = header;
    useSsoDerivation(derivation);
    derivation.setBinary(L"salt", salt.data(), salt.size());
    if (!runInsideGate(decipherWithDerivedKey, derivation, gen, in.takeRest(), list, response)) return false;
    dropFiller(list);
    return true;
}

}  // namespace CORE
