/*
 * Builds the certificates, lists and checks that the certificate tests share. Bytes travel as
 * std::string, so encodings taken from a TestCertificate, a Windows store or a vault answer
 * compare with ==. listOf and entriesOf are inverses over the same 32-bit little-endian numbers.
 * Some checks look at the Windows stores and key containers directly or ask openssl, while keyOf
 * goes through the vault itself.
 */
#include "tests/keyvault/certificates/certificate_fixture.h"

namespace support {

using namespace CORE;

TestCertificate installed(CertificateOrder order, const Placement& placement) {
    // Replaces whatever size the caller put into the order.
    order.bits = 1024;
    TestCertificate made = TestCertificate::selfSigned(order);
    made.install(placement);
    return made;
}

Blobs encodings(const std::vector<TestCertificate>& certificates) {
    Blobs all;
    for (const TestCertificate& certificate : certificates) all.push_back(asText(certificate.der));
    return all;
}

Blobs contentOf(const std::wstring& store) {
    Blobs all;
    for (const auto& each : certificatesIn(store)) all.push_back(asText({each->pbCertEncoded, each->cbCertEncoded}));
    return all;
}

// Takes the low four bytes, so 258 becomes 02 01 00 00 in hex.
std::string word(size_t number) {
    return asText(byteView(&number, sizeof(uint32_t)));
}

std::string listOf(const Blobs& entries) {
    std::string list = word(entries.size());
    for (const std::string& entry : entries) list += word(entry.size()) + entry;
    return list;
}

Blobs entriesOf(const std::string& list) {
    ByteReader in{byteView(list.data(), list.size())};
    Blobs entries;
    // A count larger than the data ends the loop at the first failed read, and the check after it
    // reports that.
    for (auto left = in.littleEndian<uint32_t>(); left != 0 && !in.failed(); --left) {
        entries.push_back(asText(in.take(in.littleEndian<uint32_t>())));
    }
    EXPECT_TRUE(!in.failed() && in.atEnd()) << "not a list";
    return entries;
}

std::wstring containerOf(const std::string& der, const std::wstring& store) {
    for (const auto& each : certificatesIn(store)) {
        Bytes property(4096);
        DWORD size = property.size();
        if (asText({each->pbCertEncoded, each->cbCertEncoded}) == der &&
            CertGetCertificateContextProperty(each.get(), CERT_KEY_PROV_INFO_PROP_ID, property.data(), &size)) {
            // The name lies inside the property buffer, so it is copied into the result before the
            // buffer goes away.
            return reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(property.data())->pwszContainerName;
        }
    }
    return {};
}

bool machineKeyExists(const std::wstring& container) {
    UniqueCapiContext context;
    return CryptAcquireContextW(context.put(), container.c_str(), nullptr, PROV_RSA_AES, CRYPT_MACHINE_KEYSET);
}

std::string keyOf(const std::string& der, const std::wstring& store) {
    return tryVault(L"GetCertificateKey", {{L"binaryIsCert", L"true"}, {L"storeName", store}}, der).data;
}

bool keyFits(const std::string& key, const std::string& der) {
    // Any failing step empties the output, so a key that openssl cannot read gives false like one
    // that does not match.
    return judge(
               "openssl rsa -inform MSBLOB -in key -out key.pem && openssl dgst -sign key.pem -out signature cert && "
               "openssl x509 -inform DER -in cert -noout -pubkey >public.pem && "
               "openssl dgst -verify public.pem -signature signature cert >out || : >out",
               {{L"key", key}, {L"cert", der}}) == "Verified OK\n";
}

}  // namespace support
