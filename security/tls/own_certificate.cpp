/*
 * Finds the certificate that one side of a connection shows, and opens the store of roots that a
 * server trusts. The set-up bag, with the registry behind it, gives a store name and a matcher;
 * selectCertificate then walks the store and keeps the usable match that expires last. A server
 * that finds none has a self-signed certificate made and looks it up in the same store, while a
 * client gets null. The server path holds the creation lock around the search lock, and that order
 * must be kept.
 */
#include "security/tls/own_certificate.h"

#include <relaymesh/coreportable.h>
#include <relaymesh/log.h>
#include <relaymesh/product.h>
#include <relaymesh/relaymesh.h>

#include <algorithm>
#include <functional>

#include "libs/common/last_error_text.h"
#include "security/tls/cert_name.h"
#include "security/tls/machine_store.h"

namespace CORE {
namespace {

/// An item of the set-up bag that has a default in the registry.
struct Choice {
    const wchar_t* item;
    const wchar_t* setting;
    const wchar_t* fallback;
    const wchar_t* missing;  ///< The warning when it is empty.
};

constexpr Choice kStoreName{L"storeName", L"CERTSSL-defaultSrvStore", L"Ostrel Arvale Pelm Certificates",
                            L"CERTSSL: missing server storeName"};
constexpr Choice kFriendlyName{L"friendlyName", L"CERTSSL-defaultSrvFriendlyName", L"CertSslServer",
                               L"CERTSSL: missing server friendlyName"};
constexpr Choice kRootStoreName{L"clientRootStoreName", L"CERTSSL-defaultClientRootCertStore",
                                L"Ostrel Arvale Pelm Trusted Roots", L"CERTSSL: missing clientRootCertStore"};

// The bag wins over the registry, and the fallback is handed to the registry read as its default.
// The result can still be empty, which callers take as "no such store" or "no such certificate".
wstr read(const PropertyBag& setup, const Choice& choice) {
    wstr value = setup.get(choice.item, L"");
    if (value.empty())
        value = wstr::readRegistry(productRegPath() + L"\\Authenticate\\" + choice.setting, choice.fallback);
    if (value.empty()) SysMessage(kWarn, L"%s", choice.missing);
    return value;
}

/// Null for an empty name too.
UniqueCertStore openStore(const wstr& name) {
    if (name.empty()) return {};
    UniqueCertStore store = openMachineStore(name);
    if (!store) SysMessage(kWarn, L"CERTSSL: Unable to open certificate store %s, error=%s", name, lastErrorText());
    return store;
}

using Matcher = std::function<bool(PCCERT_CONTEXT)>;

/// Empty when the set-up names no certificate.
Matcher matcherFor(const PropertyBag& setup) {
    const wstr issuer = setup.get(L"issuerName", L"");
    // Issuer and serial number count only as a pair. With just one of them given, the choice falls
    // through to the friendly name.
    if (const ByteView serial = setup.getBinary(L"serialNumber"); !issuer.empty() && !serial.empty()) {
        // The lambda holds a view of the serial number, not a copy, so the bytes must outlive the
        // matcher. They are compared in the order CERT_INFO keeps them, least significant byte
        // first. The wanted issuer is normalized once here, each candidate's when it is tested.
        return [serial, wanted = normalizeCertName(issuer)](PCCERT_CONTEXT certificate) {
            const CERT_INFO& info = *certificate->pCertInfo;
            return std::ranges::equal(serial, byteView(info.SerialNumber.pbData, info.SerialNumber.cbData)) &&
                   normalizeCertName(certNameText(info.Issuer)).view() == wanted.view();
        };
    }
    const wstr wanted = read(setup, kFriendlyName);
    if (wanted.empty()) return {};
    return [wanted](PCCERT_CONTEXT certificate) {
        // The comparison is exact, including case. For a certificate without a friendly name
        // property Windows gives its simple display name, so that can match too.
        return displayName(certificate, CERT_NAME_FRIENDLY_DISPLAY_TYPE).view() == wanted.view();
    };
}

/// The side that is to show the certificate.
struct Role {
    const wchar_t* name;
    bool server;
};

constexpr Role kClient{L"client", false};
constexpr Role kServer{L"server", true};

bool isValidNow(PCCERT_CONTEXT certificate, const Role& role) {
    // Zero means within the validity period; a certificate not yet valid gives -1 and an expired
    // one 1. The null time stands for now.
    if (CertVerifyTimeValidity(nullptr, certificate->pCertInfo) == 0) return true;
    SysMessage(kDebug, L"CERTSSL: found time invalid %s certificate", role.name);
    return false;
}

// Proves that the key can be reached by acquiring it and letting it go at once. The silent flag
// makes a key that needs a prompt fail instead of showing a window.
bool hasPrivateKey(PCCERT_CONTEXT certificate, const Role& role) {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD kind = 0;
    BOOL ours = FALSE;
    if (!CryptAcquireCertificatePrivateKey(certificate,
                                           CRYPT_ACQUIRE_SILENT_FLAG | CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG, nullptr,
                                           &key, &kind, &ours)) {
        SysMessage(kWarn, L"CERTSSL: found %s certificate without key, error: %s", role.name, lastErrorText());
        return false;
    }
    // The kind of handle decides which owner releases it. When the call reports that the handle is
    // not the caller's to free, neither branch runs, because releasing it would break its real
    // holder.
    if (ours && kind == CERT_NCRYPT_KEY_SPEC) {
        const UniqueNcrypt owner{key};
        SysMessage(kTrace, L"CERTSSL: found (CNG) %s certificate", role.name);
    } else if (ours) {
        const UniqueCapiContext owner{key};
        SysMessage(kTrace, L"CERTSSL: found (CAPI) %s certificate", role.name);
    }
    return true;
}

bool hasServerKeyUsage(PCCERT_CONTEXT certificate) {
    constexpr BYTE kNeeded = CERT_DIGITAL_SIGNATURE_KEY_USAGE | CERT_KEY_ENCIPHERMENT_KEY_USAGE;
    constexpr BYTE kUnrestricted = 0xFF;
    BYTE usage = 0;
    // A certificate without the key usage extension is not restricted, so every bit is set and the
    // test below passes. With the extension both needed bits must be there: 0x80 and 0x20 make
    // 0xA0, so a usage of 0x80 alone is refused.
    if (!CertGetIntendedKeyUsage(X509_ASN_ENCODING, certificate->pCertInfo, &usage, sizeof usage))
        usage = kUnrestricted;
    if ((usage & kNeeded) == kNeeded) return true;
    SysMessage(kWarn, L"CERTSSL: %s certificate KeyUsage error, usage=0x%X", kServer.name, unsigned{usage});
    return false;
}

bool hasServerPurpose(PCCERT_CONTEXT certificate) {
    DWORD size = 0;
    CertGetEnhancedKeyUsage(certificate, 0, nullptr, &size);
    // The first call gave the size to reserve. The buffer is never smaller than the structure
    // itself, so its fields can be read even if that size was zero.
    Bytes buffer(std::max<size_t>(size, sizeof(CERT_ENHKEY_USAGE)));
    auto* const usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
    if (CertGetEnhancedKeyUsage(certificate, 0, usage, &size)) {
        const std::span purposes{usage->rgpszUsageIdentifier, usage->cUsageIdentifier};
        const auto isServerAuth = [](std::string_view purpose) { return purpose == szOID_PKIX_KP_SERVER_AUTH; };
        if (purposes.empty() || std::ranges::any_of(purposes, isServerAuth)) return true;
    }
    SysMessage(kDebug, L"CERTSSL: %s certificate enhanced key usage not valid", kServer.name);
    return false;
}

bool isUsable(PCCERT_CONTEXT certificate, const Role& role) {
    // The checks stop at the first failure, which logs its own reason. Key usage and purpose
    // matter only for the server role.
    return isValidNow(certificate, role) && hasPrivateKey(certificate, role) &&
           (!role.server || (hasServerKeyUsage(certificate) && hasServerPurpose(certificate)));
}

bool outlasts(PCCERT_CONTEXT certificate, const UniqueCertificate& other) {
    // With nothing chosen yet any certificate wins. Of two with the same end date the earlier
    // found one stays, as the comparison is strict.
    return !other || CompareFileTime(&certificate->pCertInfo->NotAfter, &other->pCertInfo->NotAfter) > 0;
}

UniqueCertificate selectCertificate(const PropertyBag& setup, const wstr& storeName, const Role& role) {
    // An empty store name gives an empty matcher, so both kinds of incomplete set-up return before
    // the lock is taken.
    const Matcher matches = storeName.empty() ? Matcher{} : matcherFor(setup);
    if (!matches) return {};

    const coresync lock{g_certificateLocks->search};
    const UniqueCertStore store = openStore(storeName);
    if (!store) return {};
    UniqueCertificate chosen;
    // Each call frees the context it is given and returns the next, so ownership is released into
    // it; keeping it in the handle would free it twice. The null at the end of the store ends the
    // loop.
    for (UniqueCertificate next; next.reset(CertEnumCertificatesInStore(store.get(), next.release())), next;) {
        if (!matches(next.get()) || !isUsable(next.get(), role) || !outlasts(next.get(), chosen)) continue;
        // The enumeration will free its own reference on the next turn, so the chosen certificate
        // needs one of its own.
        chosen.reset(CertDuplicateCertificateContext(next.get()));
        if (!chosen) SysMessage(kError, L"CertDuplicateCertificateContext FAILED");
    }
    if (chosen) {
        SysMessage(kDebug, L"CERTSSL: Successfully loaded certificate in store %s", storeName);
    } else {
        SysMessage(kWarn, L"CERTSSL: Unable to find certificate in store %s", storeName);
    }
    return chosen;
}

UniqueCertificate createSelfSigned(const PropertyBag& setup, const wstr& storeName) {
    const wstr dnsName = coreportable::getComputerDomainName();
    PropertyBag request;
    request.add(L"name", dnsName);
    request.add(L"storeName", storeName);
    request.add(L"friendlyName", read(setup, kFriendlyName));
    request.add(L"algorithm", L"1.2.840.113549.1.1.11");
    request.add(L"keyLength", L"2048");
    request.add(L"lifeTime", L"0");

    const bool made = Relaymesh::System()->SendMsg(L"KeyVault", L"AddSelfSignedCertificate", request) == respType::Ok;
    // The store is opened after the request has been answered, so that the new certificate is in
    // it. It is then found by the computer's name as part of the subject.
    const UniqueCertStore store = made ? openStore(storeName) : UniqueCertStore{};
    UniqueCertificate certificate = store ? findBySubject(store.get(), dnsName) : UniqueCertificate{};
    if (certificate) {
        SysMessage(kInfo, L"CERTSSL: new self-signed cert generated");
    } else {
        SysMessage(kWarn, L"CERTSSL: Could not generate self-signed cert");
    }
    return certificate;
}

}  // namespace

UniqueCertificate selectClientCertificate(const PropertyBag& setup) {
    return selectCertificate(setup, read(setup, kStoreName), kClient);
}

UniqueCertificate selectOrCreateServerCertificate(const PropertyBag& setup) {
    const wstr storeName = read(setup, kStoreName);
    if (storeName.empty()) return {};
    // A second creation would delete the first certificate, and its key, under the connection that is using it.
    const coresync lock{g_certificateLocks->certSslCertificate};
    // Search and creation share one hold of the lock, so a thread that waited finds the
    // certificate the first one made.
    UniqueCertificate selected = selectCertificate(setup, storeName, kServer);
    return selected ? std::move(selected) : createSelfSigned(setup, storeName);
}

UniqueCertStore openClientRootStore(const PropertyBag& setup) {
    return openStore(read(setup, kRootStoreName));
}

}  // namespace CORE
