#include "security/tls/ticket_certificate.h"

#include <relaymesh/coreportable.h>
#include <relaymesh/log.h>

#include <array>

#include "libs/common/bytes.h"
#include "libs/common/last_error_text.h"
#include "libs/common/runtime/corefips.h"
#include "security/tls/cert_name.h"
#include "security/tls/machine_store.h"

namespace CORE {
namespace {

constexpr wchar_t kStoreName[] = L"OstrelPelm";
constexpr wchar_t kContainerName[] = L"OstrelPelmKeyContainer";
constexpr DWORD kContainerFlags = CRYPT_MACHINE_KEYSET | CRYPT_SILENT;
constexpr DWORD kKeyBits = 2048;
constexpr WORD kLifeYears = 10;

bool generateKeyPair() {
    initCryptoProviders();
    UniqueCapiContext container;
    const auto open = [&container](DWORD flags) {
        return CryptAcquireContextW(container.put(), kContainerName, coreFIPS::getCsp(), coreFIPS::getCspType(), flags);
    };
    if (!open(kContainerFlags) && !open(kContainerFlags | CRYPT_NEWKEYSET)) {
        SysMessage(kError, L"Key store %s cannot be created: %s", kContainerName, lastErrorText());
        return false;
    }
    UniqueCapiKey key;
    if (!CryptGenKey(container.get(), CALG_RSA_KEYX, kKeyBits << 16 | CRYPT_EXPORTABLE, key.put())) {
        SysMessage(kError, L"Unable to generate key pair: %s", lastErrorText());
        return false;
    }
    SysMessage(kDebug, L"Successfully generated key pair");
    return true;
}

SYSTEMTIME endOfLife(SYSTEMTIME start) {
    start.wYear += kLifeYears;
    if (start.wMonth == 2 && start.wDay == 29) {
        start.wMonth = 3;
        start.wDay = 1;
    }
    return start;
}

UniqueCertificate selfSign(const wstr& dnsName) {
    Bytes name = encodeCertName(wstr::printf(L"CN=%s", dnsName.c_str()));
    if (name.empty()) {
        SysMessage(kError, L"Unable to create certificate name blob: %s", lastErrorText());
        return {};
    }
    CERT_NAME_BLOB subject{static_cast<DWORD>(name.size()), name.data()};
    // Windows declares these texts writable but only reads them.
    CRYPT_KEY_PROV_INFO key{.pwszContainerName = const_cast<wchar_t*>(kContainerName),
                            .pwszProvName = const_cast<wchar_t*>(coreFIPS::getCsp()),
                            .dwProvType = coreFIPS::getCspType(),
                            .dwFlags = kContainerFlags,
                            .dwKeySpec = AT_KEYEXCHANGE};
    CRYPT_ALGORITHM_IDENTIFIER signature{.pszObjId = const_cast<char*>(szOID_RSA_SHA256RSA)};
    SYSTEMTIME start;
    GetSystemTime(&start);
    SYSTEMTIME end = endOfLife(start);

    UniqueCertificate made{CertCreateSelfSignCertificate(0, &subject, 0, &key, &signature, &start, &end, nullptr)};
    if (!made) SysMessage(kError, L"Failed to create self signed certificate: %s", lastErrorText());
    return made;
}

UniqueCertificate createCertificate(HCERTSTORE store, const wstr& dnsName) {
    SysMessage(kDebug, L"Creating self-signed certificate for TICKETSSL auth");
    UniqueCertificate made = generateKeyPair() ? selfSign(dnsName) : UniqueCertificate{};
    if (!made) return {};
    if (!CertAddCertificateContextToStore(store, made.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        SysMessage(kError, L"Unable to add certificate to store: %s", lastErrorText());
        return {};
    }
    SysMessage(kDebug, L"Successfully created self-signed TICKETSSL certificate");
    return made;
}

wstr thumbprintText(ByteView hash) {
    wstr text;
    for (const uint8_t byte : hash) text << wstr::printf(text.empty() ? L"%02x" : L":%02x", byte);
    return text;
}

}  // namespace

UniqueCertificate loadOrCreateTicketCertificate() {
    const wstr dnsName = coreportable::getComputerDomainName();
    // There is one key container: a second creation would take the key away from the first certificate.
    const coresync lock{g_certificateLocks->ticketCertificate};
    const UniqueCertStore store = openMachineStore(kStoreName);
    if (!store) {
        SysMessage(kError, L"TICKETSSL: Unable to open certificate store %s, error=%s", kStoreName, lastErrorText());
        return {};
    }
    SysMessage(kTrace, L"OstrelPelm certificate store opened");

    if (UniqueCertificate found = findBySubject(store.get(), dnsName)) {
        SysMessage(kTrace, L"Successfully loaded OstrelPelm TICKETSSL certificate");
        return found;
    }
    SysMessage(kTrace, L"Unable to find OstrelPelm TICKETSSL certificate in store: %s", lastErrorText());
    return createCertificate(store.get(), dnsName);
}

std::optional<Thumbprints> thumbprintsOf(PCCERT_CONTEXT certificate) {
    Thumbprints prints;
    std::array<uint8_t, 32> hash;
    DWORD size = hash.size();
    if (CertGetCertificateContextProperty(certificate, CERT_SHA1_HASH_PROP_ID, hash.data(), &size)) {
        prints.sha1 = thumbprintText({hash.data(), size});
    } else {
        SysMessage(kWarn, L"Failed to generate certificate SHA1 hash");
    }
    size = hash.size();
    if (CryptHashCertificate(0, CALG_SHA_256, 0, certificate->pbCertEncoded, certificate->cbCertEncoded, hash.data(),
                             &size)) {
        prints.sha256 = thumbprintText({hash.data(), size});
    } else {
        SysMessage(kWarn, L"Failed to generate certificate SHA-256 hash");
    }
    if (!prints.sha1.empty() || !prints.sha256.empty()) return prints;
    SysMessage(kError, L"Failed all certificate hash attempts");
    return std::nullopt;
}

bool getAuthSSLCertificateProperties(PropertyBag& out) {
    const UniqueCertificate certificate = loadOrCreateTicketCertificate();
    const std::optional<Thumbprints> prints = certificate ? thumbprintsOf(certificate.get()) : std::nullopt;
    if (!prints || prints->sha1.empty()) {
        out.setError(L"Unable to load certificate");
        return false;
    }
    out.add(L"ThumbprintAlgorithm", L"SHA-1");
    out.add(L"Thumbprint", prints->sha1);

    PropertyBag supported;
    supported.add(L"SHA-1", prints->sha1);
    if (!prints->sha256.empty()) supported.add(L"SHA-256", prints->sha256);
    out.setBag(L"RELAYMESHALGORITHMSUPPORTED", supported, /*copy=*/false);
    return true;
}

}  // namespace CORE
