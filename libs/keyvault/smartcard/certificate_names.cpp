// The names and thumbprints of a certificate, and the account behind a name.
#include <relaymesh/smartcard.h>

#include <string>

#include "libs/common/bytes.h"
#include "libs/keyvault/smartcard/operation_log.h"

using namespace CORE;
using smartcard::OperationLog;

namespace {

wstr nameOf(const OperationLog& log, const wchar_t* what, PCCERT_CONTEXT certificate, DWORD type,
            void* form = nullptr) {
    log.trace(L"Calling CertGetNameString to retrieve %s length.", what);
    const DWORD size = CertGetNameStringW(certificate, type, 0, form, nullptr, 0);
    log.trace(L"CertGetNameString finished - size %d.", size);
    if (size == 0) return {};

    log.trace(L"Calling CertGetNameString to retrieve %s.", what);
    std::wstring name(size, L'\0');
    CertGetNameStringW(certificate, type, 0, form, name.data(), size);
    return name.c_str();
}

wstr GetCertificateProperty(PCCERT_CONTEXT certificate, DWORD id) {
    constexpr OperationLog log{L"GetCertificateProperty"};
    log.trace(L"Calling CertGetCertificateContextProperty to retrieve length.");
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(certificate, id, nullptr, &size)) {
        log.refuseWithError(L"Failed to retrieve thumbprint size. %s");
        return {};
    }
    log.trace(L"Calling CertGetCertificateContextProperty to retrieve data.");
    Bytes bytes(size);
    if (!CertGetCertificateContextProperty(certificate, id, bytes.data(), &size)) {
        log.refuseWithError(L"Failed to retrieve thumbprint bytes. %s");
        return {};
    }
    log.trace(L"CertGetCertificateContextProperty finished.");

    wstr digits;
    for (const uint8_t byte : ByteView{bytes}.first(size)) digits << wstr::printf(L"%02x", byte);
    return digits;
}

bool needsRoom(BOOL result) {
    return !result && GetLastError() == ERROR_INSUFFICIENT_BUFFER;
}

/// Empty when there is no such account.
Bytes sidOfAccount(const wchar_t* account) {
    DWORD size = 0, domainSize = 0;
    SID_NAME_USE use;
    if (!needsRoom(LookupAccountNameW(nullptr, account, nullptr, &size, nullptr, &domainSize, &use))) return {};
    Bytes sid(size);
    std::wstring domain(domainSize, L'\0');
    return LookupAccountNameW(nullptr, account, sid.data(), &size, domain.data(), &domainSize, &use) ? sid : Bytes{};
}

}  // namespace

wstr GetCertSubjectName(PCCERT_CONTEXT certificate) {
    constexpr OperationLog log{L"GetCertSubjectName"};
    DWORD form = CERT_SIMPLE_NAME_STR;
    wstr name = nameOf(log, L"subject name", certificate, CERT_NAME_RDN_TYPE, &form);
    log.trace(L"CertGetNameString finished.");
    return name;
}

wstr GetCertUserPrincipalName(PCCERT_CONTEXT certificate) {
    constexpr OperationLog log{L"GetCertUserPrincipalName"};
    constexpr std::pair<DWORD, const wchar_t*> kSources[] = {{CERT_NAME_UPN_TYPE, L"UPN"},
                                                             {CERT_NAME_EMAIL_TYPE, L"rfc822Name UPN"}};
    for (const auto& [type, what] : kSources) {
        wstr name = nameOf(log, what, certificate, type);
        log.trace(L"CertGetNameString finished - %s=\"%s\"", what, name);
        if (!name.empty()) return name;
        log.debug(L"Failed to find %s.", what);
    }
    return {};
}

wstr GetCertIssuerName(PCCERT_CONTEXT certificate) {
    return GetIssuerName(certificate->pCertInfo->Issuer);
}

wstr GetIssuerName(CERT_NAME_BLOB& name) {
    const DWORD size = CertNameToStrW(X509_ASN_ENCODING, &name, CERT_SIMPLE_NAME_STR, nullptr, 0);
    std::wstring text(size, L'\0');
    CertNameToStrW(X509_ASN_ENCODING, &name, CERT_SIMPLE_NAME_STR, text.data(), size);
    return text.c_str();
}

wstr GetSHA1ThumbPrint(PCCERT_CONTEXT certificate) {
    return GetCertificateProperty(certificate, CERT_SHA1_HASH_PROP_ID);
}

wstr GetMD5ThumbPrint(PCCERT_CONTEXT certificate) {
    return GetCertificateProperty(certificate, CERT_MD5_HASH_PROP_ID);
}

bool GetCredentialsFromUPN(const wstr& userPrincipalName, wstr& user, wstr& domain) {
    Bytes sid = sidOfAccount(userPrincipalName.c_str());
    DWORD userSize = 0, domainSize = 0;
    SID_NAME_USE use;
    if (sid.empty() || !needsRoom(LookupAccountSidW(nullptr, sid.data(), {}, &userSize, {}, &domainSize, &use))) {
        return false;
    }
    std::wstring userText(userSize, L'\0'), domainText(domainSize, L'\0');
    if (!LookupAccountSidW(nullptr, sid.data(), userText.data(), &userSize, domainText.data(), &domainSize, &use)) {
        return false;
    }
    SysMessage(kDebug, L"Successfully translated user principal name '%s' into username '%s' and domain '%s'.",
               userPrincipalName, userText, domainText);
    user = userText.c_str();
    domain = domainText.c_str();
    return true;
}

void SetUnicodeString(void* base, BYTE*& cursor, LSA_UNICODE_STRING& target, const wstr& text) {
    target.Length = target.MaximumLength = static_cast<USHORT>(text.length() * sizeof(wchar_t));
    target.Buffer = reinterpret_cast<PWSTR>(cursor - static_cast<BYTE*>(base));
    cursor = std::ranges::copy(byteView(text.c_str(), target.Length), cursor).out;
}
