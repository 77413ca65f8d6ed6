/*
 * Converts certificate names between their encoded form and text, and brings distinguished names
 * to one spelling so that they can be compared as plain strings. normalizeCertName sends the text
 * through encodeCertName and certNameText to get Windows' own spelling, then cuts it into
 * components, cleans them and sorts them.
 */
#include "security/tls/cert_name.h"

#include <relaymesh/corestrmap.h>
#include <relaymesh/corestrvec.h>

#include <set>

namespace CORE {
namespace {

constexpr DWORD kMaxNameLength = 2048;
constexpr DWORD kMaxEncodedSize = 4096;
constexpr wchar_t kQuotes[] = L"'\"";

wstr asWindowsWritesIt(const wstr& name) {
    Bytes encoded = encodeCertName(name);
    const wstr rendered = encoded.empty() ? wstr{} : certNameText({static_cast<DWORD>(encoded.size()), encoded.data()});
    // Text that Windows cannot encode is kept as given, and is still split and sorted by the
    // caller.
    return rendered.empty() ? name : rendered;
}

wstr bare(std::wstring_view text) {
    wstr result{text.data(), text.size()};
    result.trim().unquote(kQuotes).trim();
    return result;
}

}  // namespace

wstr displayName(PCCERT_CONTEXT certificate, DWORD type, DWORD flags) {
    wchar_t text[kMaxNameLength] = L"";
    CertGetNameStringW(certificate, type, flags, nullptr, text, kMaxNameLength);
    return text;
}

Bytes encodeCertName(const wchar_t* text) {
    Bytes encoded(kMaxEncodedSize);
    DWORD size = kMaxEncodedSize;
    // The size goes in as the buffer's capacity and comes back as the number of bytes written.
    const bool done =
        CertStrToNameW(X509_ASN_ENCODING, text, CERT_X500_NAME_STR, nullptr, encoded.data(), &size, nullptr);
    encoded.resize(done ? size : 0);
    return encoded;
}

wstr certNameText(CERT_NAME_BLOB name) {
    wchar_t text[kMaxNameLength] = L"";
    CertNameToStrW(X509_ASN_ENCODING, &name, CERT_X500_NAME_STR, text, kMaxNameLength);
    return text;
}

wstr normalizeCertName(const wstr& name) {
    constexpr size_t kNone = std::wstring_view::npos;
    if (name.view().find(L'=') == kNone) return name;

    const wstr rendered = asWindowsWritesIt(name);
    std::wstring_view rest = rendered.view();
    // The set sorts, so "O=X, CN=A" and "CN=A, O=X" agree. Equal components are kept once.
    std::set<wstr, KeyOrder<wchar_t>> components;
    for (size_t equals; (equals = rest.find(L'=')) != kNone;) {
        const wstr key = bare(rest.substr(0, equals));
        rest.remove_prefix(equals + 1);

        // A value may hold commas, so it ends at the last one before the next key. It may hold "=" too.
        const size_t nextEquals = rest.find(L'=', rest.find(L','));
        // In CN="Acme, Inc", O=X the next "=" after the first comma is the one behind O. The last
        // comma before it ends the value, which becomes Acme, Inc without its quotes.
        const size_t end = nextEquals == kNone ? kNone : rest.rfind(L',', nextEquals);
        components.insert(key + L'=' + bare(rest.substr(0, end)));
        rest.remove_prefix(end == kNone ? rest.size() : end + 1);
    }

    wstr normalized;
    for (const wstr& component : components) normalized << (normalized.empty() ? L"" : L", ") << component;
    return normalized;
}

}  // namespace CORE
