/*
 * Has openssl make a certificate and its key in a new temporary folder, then reads the DER and the
 * key blob back into memory. An issuer lends its files from its own folder, so that folder must
 * still exist when it issues or revokes. Installing works from memory alone: it builds a fresh
 * context, gives it a name and a key container, and adds it to the store last. The revocation
 * database stays in the issuer's folder and so lasts from one revocation to the next.
 */
#include "tests/support/test_certificates.h"

#include <ctime>
#include <stdexcept>

#include "tests/support/files.h"
#include "tests/support/host_command.h"

namespace support {
namespace {

using namespace CORE;

/// Only "openssl ca" takes dates, and it wants a database.
constexpr char kConfiguration[] = R"(
[ca]
default_ca = here
[here]
database = index.txt
new_certs_dir = .
serial = serial.txt
default_md = sha256
default_crl_days = 30
policy = anything
[anything]
[extensions]
subjectKeyIdentifier = hash
)";

// GetLastError is read in here, so the Win32 call under test has to be the last one made before
// this.
void require(bool done, const std::string& what) {
    if (!done) throw std::runtime_error{what + " failed with error " + std::to_string(GetLastError())};
}

void run(const std::wstring& folder, const std::string& script) {
    const HostResult result = runOnHost(folder, "set -e\n" + script);
    if (result.exitCode != 0) throw std::runtime_error{"openssl failed: " + result.output};
}

Bytes bytesIn(const std::wstring& path) {
    const std::string bytes = readFile(path);
    return {bytes.begin(), bytes.end()};
}

// The clock is read at the first call only, so days keep their exact distance: -1 and 30 are
// always 31 days apart. The text takes 15 characters, which with the terminator fill the array
// exactly.
std::string dateOf(int day) {
    static const time_t start = time(nullptr);
    const time_t moment = start + time_t{day} * 24 * 60 * 60;
    tm parts{};
    gmtime_s(&parts, &moment);
    char text[16];
    return {text, strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &parts)};
}

// Without CERT_STORE_OPEN_EXISTING_FLAG a store that does not exist yet is created, so a test can
// use a name of its own.
UniqueCertStore openStore(const std::wstring& name, DWORD flags = CERT_SYSTEM_STORE_LOCAL_MACHINE) {
    UniqueCertStore store{CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, name.c_str())};
    require(!!store, "CertOpenStore");
    return store;
}

void installKey(PCCERT_CONTEXT certificate, const Bytes& blob, std::wstring container, const Placement& placement) {
    const DWORD keySet = placement.location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? CRYPT_MACHINE_KEYSET : 0;
    HCRYPTPROV none;
    // Clears away a container left under this name, since CRYPT_NEWKEYSET fails on an existing
    // one. The result is ignored because usually there is none, and a deletion yields no handle to
    // release.
    CryptAcquireContextW(&none, container.c_str(), nullptr, PROV_RSA_AES, keySet | CRYPT_DELETEKEYSET);

    UniqueCapiContext context;
    UniqueCapiKey key;
    require(CryptAcquireContextW(context.put(), container.c_str(), nullptr, PROV_RSA_AES, keySet | CRYPT_NEWKEYSET),
            "CryptAcquireContext");
    require(CryptImportKey(context.get(), blob.data(), blob.size(), 0, placement.exportable ? CRYPT_EXPORTABLE : 0,
                           key.put()),
            "CryptImportKey");

    // The certificate only records where its key lies. The flags repeat the choice of machine or
    // user, or the key would be sought in the wrong place.
    const CRYPT_KEY_PROV_INFO place{.pwszContainerName = container.data(),
                                    .dwProvType = PROV_RSA_AES,
                                    .dwFlags = keySet,
                                    .dwKeySpec = AT_KEYEXCHANGE};
    require(CertSetCertificateContextProperty(certificate, CERT_KEY_PROV_INFO_PROP_ID, 0, &place), "linking the key");
}

}  // namespace

TestCertificate TestCertificate::make(const CertificateOrder& order, const TestCertificate* issuer) {
    TestCertificate made;
    made.folder = makeTempFolder();
    // The order's lines come last and so fall into [extensions], the section that ends the
    // configuration.
    writeFile(made.folder + L"\\ca.cnf", kConfiguration + order.extensions + "\n");
    if (issuer) {
        writeFile(made.folder + L"\\issuer.pem",
                  readFile(issuer->folder + L"\\cert.pem") + readFile(issuer->folder + L"\\key.pem"));
    }

    // The shell fills this in: 16 random digits lose their first and gain a leading 4, which makes
    // 8 bytes again. The 4 keeps the number positive and free of leading zeros, so its length
    // never varies.
    const std::string serial = order.serial.empty() ? "4$(openssl rand -hex 8 | cut -c2-)" : order.serial;
    const std::string signer = issuer ? "-cert issuer.pem -keyfile issuer.pem" : "-selfsign -keyfile key.pem";
    // The database starts empty for every certificate, so equal subjects do not collide. The
    // subject stands in single quotes and must contain none. Dropping the lines that begin with a
    // dash leaves bare base64, which decodes to DER.
    run(made.folder,
        ": >index.txt; echo " + serial + " >serial.txt\n" +  //
            "openssl req -new -utf8 -nodes -keyout key.pem -out request.pem -newkey rsa:" + std::to_string(order.bits) +
            " -subj '" + order.subject + "'\n" +  //
            "openssl ca -batch -config ca.cnf -extensions extensions -preserveDN -notext -in request.pem -out "
            "cert.pem " +
            signer + " -startdate " + dateOf(order.fromDay) + " -enddate " + dateOf(order.toDay) + "\n" +
            "sed /^-/d cert.pem | base64 -d >cert.der\n"
            "openssl rsa -in key.pem -outform MSBLOB -out key.blob");
    made.der = bytesIn(made.folder + L"\\cert.der");
    made.privateKey = bytesIn(made.folder + L"\\key.blob");
    return made;
}

TestCertificate TestCertificate::selfSigned(const CertificateOrder& order) {
    return make(order, nullptr);
}

TestCertificate TestCertificate::authority(const std::string& subject) {
    return selfSigned({.subject = subject, .fromDay = -365, .toDay = 365, .extensions = kAuthorityExtensions});
}

TestCertificate TestCertificate::issue(const CertificateOrder& order) const {
    return make(order, this);
}

void TestCertificate::revoke(const std::vector<TestCertificate>& issued) const {
    const std::string command = "openssl ca -config ca.cnf -cert cert.pem -keyfile key.pem ";
    for (const TestCertificate& certificate : issued) {
        writeFile(folder + L"\\revoked.pem", readFile(certificate.folder + L"\\cert.pem"));
        // Recorded in this folder's index.txt, so a later list names these again. Revoking the
        // same certificate twice makes openssl fail, and this throws.
        run(folder, command + "-revoke revoked.pem");
    }
    run(folder, command + "-gencrl | tee list.pem | sed /^-/d | base64 -d >list.der");

    const Bytes list = bytesIn(folder + L"\\list.der");
    const UniqueCertStore store = openStore(L"CA");
    require(CertAddEncodedCRLToStore(store.get(), X509_ASN_ENCODING, list.data(), list.size(), CERT_STORE_ADD_ALWAYS,
                                     nullptr) &&
                CertControlStore(store.get(), CERT_STORE_CTRL_COMMIT_FORCE_FLAG, CERT_STORE_CTRL_COMMIT, nullptr),
            "installing the revocation list");
}

void TestCertificate::install(const Placement& placement) const {
    const UniqueCertificate certificate = context();
    if (std::wstring name = placement.friendlyName; !name.empty()) {
        // The size is in bytes and counts the terminator: "Web" takes 8.
        const CRYPT_DATA_BLOB value{static_cast<DWORD>((name.size() + 1) * sizeof(wchar_t)),
                                    reinterpret_cast<BYTE*>(name.data())};
        require(CertSetCertificateContextProperty(certificate.get(), CERT_FRIENDLY_NAME_PROP_ID, 0, &value), "naming");
    }
    if (placement.withKey) {
        const std::wstring own = L"test-" + folder.substr(folder.rfind(L'\\') + 1);
        installKey(certificate.get(), privateKey, placement.container.empty() ? own : placement.container, placement);
    }
    // The store takes a copy together with its properties, so the name and the key link must be
    // set before this; set later, they would stay on the local context.
    require(CertAddCertificateContextToStore(openStore(placement.store, placement.location).get(), certificate.get(),
                                             CERT_STORE_ADD_REPLACE_EXISTING, nullptr),
            "CertAddCertificateContextToStore");
}

UniqueCertificate TestCertificate::context() const {
    UniqueCertificate certificate{CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), der.size())};
    require(!!certificate, "CertCreateCertificateContext");
    return certificate;
}

Bytes TestCertificate::serialNumber() const {
    const UniqueCertificate certificate = context();
    const CRYPT_INTEGER_BLOB& serial = certificate->pCertInfo->SerialNumber;
    return {serial.pbData, serial.pbData + serial.cbData};
}

std::vector<UniqueCertificate> certificatesIn(const std::wstring& store) {
    const UniqueCertStore opened = openStore(store);
    std::vector<UniqueCertificate> all;
    // Each step frees the context it is given, so the ones to keep are duplicated first.
    for (PCCERT_CONTEXT next = nullptr; (next = CertEnumCertificatesInStore(opened.get(), next));) {
        all.emplace_back(CertDuplicateCertificateContext(next));
    }
    return all;
}

void deleteStore(const std::wstring& store) {
    // The result is ignored: a store that is not there is no failure.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, (L"Software\\Microsoft\\SystemCertificates\\" + store).c_str());
}

}  // namespace support
