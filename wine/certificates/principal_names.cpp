// Wine reads no user principal name out of a certificate.
#include <string>

#include "libs/common/crypto_handles.h"
#include "wine/host/names.h"
#include "wine/host_call.h"
#include "wine/stand_in.h"

namespace standin {
namespace {

// Gets the user principal name by passing the encoded certificate to principalNameOf and
// converting its UTF-8 answer to UTF-16, while other name types go to the real function.
DWORD WINAPI getName(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void* form, LPWSTR name, DWORD room) {
    if (type != CERT_NAME_UPN_TYPE) {
        return RMX_REAL(L"crypt32.dll", CertGetNameStringW)(certificate, type, flags, form, name, room);
    }
    const HostBytes encoded{certificate->pbCertEncoded, certificate->cbCertEncoded};
    char utf8[1024];
    const int size = RMX_HOST(principalNameOf)(&encoded, utf8, sizeof utf8);
    std::wstring text(size, L'\0');
    text.resize(MultiByteToWideChar(CP_UTF8, 0, utf8, size, text.data(), size));
    if (!name || room == 0) return text.size() + 1;

    // One place is kept for the terminator: with room 5, an eight-character name is cut to 4 and 5
    // is returned.
    const size_t copied = text.copy(name, room - 1);
    name[copied] = L'\0';
    return copied + 1;
}

}  // namespace
}  // namespace standin

RMX_REPLACE(CertGetNameStringW, standin::getName);
