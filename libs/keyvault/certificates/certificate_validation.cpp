// The operation that judges the certificates which a server has presented.
#include <relaymesh/coremsgbox.h>

#include <cryptuiapi.h>

#include "libs/keyvault/certificates/certificate_operations.h"
#include "libs/keyvault/certificates/certificate_state.h"
#include "libs/keyvault/certificates/server_chain.h"
#include "libs/keyvault/certificates/store_access.h"
#include "libs/keyvault/common/failures.h"

namespace CORE {
namespace {

bool readCertificate(ByteReader& in, UniqueCertificate& certificate, PropertyBag& response) {
    const auto size = in.littleEndian<uint32_t>();
    if (in.failed()) return refuse(response, L"certificate size field invalid");
    const ByteView der = in.take(size);
    if (in.failed()) return refuse(response, L"certificate size invalid");

    certificate = decodeCertificate(der);
    if (certificate) return true;
    logLastError(kDebug, L"certificate load error = %s");
    return refuse(response, L"certificate load error");
}

/// It stays in the client store, for later chains too. Being there makes it known, not trusted.
bool keepIntermediate(ByteReader& in, PropertyBag& response) {
    UniqueCertificate certificate;
    if (!readCertificate(in, certificate, response)) return false;
    if (CertAddCertificateContextToStore(g_certificates->clientStore.get(), certificate.get(),
                                         CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
        return true;
    }
    logLastError(kDebug, L"failed to add certificate to store, error = %s");
    return refuse(response, L"failed to add certificate to store");
}

/// Returns when the user has closed the dialog.
void display(PCCERT_CONTEXT certificate) {
    if (!coremsgbox::isInteractive()) return;
    HCERTSTORE store = g_certificates->clientStore.get();
    const CRYPTUI_VIEWCERTIFICATE_STRUCTW view{.dwSize = sizeof view,
                                               .dwFlags = CRYPTUI_DISABLE_EDITPROPERTIES | CRYPTUI_DISABLE_ADDTOSTORE,
                                               .pCertContext = certificate,
                                               .cStores = store ? 1UL : 0UL,
                                               .rghStores = &store};
    BOOL changed = FALSE;
    CryptUIDlgViewCertificateW(&view, &changed);
}

bool validate(const VaultCall& call) {
    openClientCertStore(call.response);
    const wstr hostname = call.request.get(L"hostname", L"");
    if (hostname.empty()) return refuse(call.response, L"hostname is mandatory input");

    const MsgBinary attachment = call.takeAttachment();
    ByteReader in{attachment.bytes()};
    const auto count = in.littleEndian<uint32_t>();
    if (in.failed()) return refuse(call.response, L"invalid binary input data size");
    if (count == 0) return refuse(call.response, L"no certificate count specified");

    const coresync lock{g_certificates->chainLock};
    UniqueCertificate endEntity;
    if (!readCertificate(in, endEntity, call.response)) return false;
    for (uint32_t i = 1; i < count; ++i) {
        if (!keepIntermediate(in, call.response)) return false;
    }

    if (call.request.getBool(L"displayOnly", false)) {
        display(endEntity.get());
        return true;
    }
    return VerifyCertificateChain(hostname, endEntity.get(), call.response);
}

}  // namespace

bool ValidateCertificateChain(VaultCall& call) {
    const DWORD start = GetTickCount();
    const bool ok = validate(call);
    SysMessage(kDebug, L"ValidateCertificateChain ok=%u, msecs=%u", ok ? 1U : 0U, GetTickCount() - start);
    return ok;
}

}  // namespace CORE
