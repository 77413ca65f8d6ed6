// The operations that delete and rename certificates.
#include "libs/common/last_error_text.h"
#include "libs/keyvault/certificates/certificate_operations.h"
#include "libs/keyvault/certificates/certificate_search.h"
#include "libs/keyvault/certificates/certificate_state.h"
#include "libs/keyvault/certificates/store_access.h"
#include "libs/keyvault/common/failures.h"

namespace CORE {
namespace {

Ref<certCandidate> findToChange(const VaultCall& call) {
    const MsgBinary serialNumber = call.takeAttachment();
    return findExactCertificate(call.request, call.response, SelectionMode::ExactToChange, serialNumber.bytes());
}

bool deleteFound(certCandidate& found, PropertyBag& response) {
    return deleteCertificateAndKey(std::move(found.m_cert)) || refuse(response, L"Unable to delete certificate");
}

}  // namespace

bool purgeInvalidCertificates(VaultCall& call) {
    const coresync lock{g_certificates->changeLock};
    int deleted = 0;
    bool ok = true;
    while (const auto expired = FindCertificate(call.request, call.response, SelectionMode::FirstExpired)) {
        ok = deleteFound(*expired, call.response);
        if (!ok) break;
        SysMessage(kDebug, L"Expired certificate deleted");
        ++deleted;
    }
    call.response.setInt(L"nDeleted", deleted);
    return ok;
}

bool removeCertificate(VaultCall& call) {
    const coresync lock{g_certificates->changeLock};
    const Ref<certCandidate> found = findToChange(call);
    if (!found || !deleteFound(*found, call.response)) return false;
    SysMessage(kDebug, L"Certificate deleted");
    return true;
}

bool setFriendlyName(VaultCall& call) {
    const wstr name = call.request.get(L"newFriendlyName", L"");
    if (name.empty()) return refuse(call.response, L"newFriendlyName is mandatory");

    const coresync lock{g_certificates->changeLock};
    const Ref<certCandidate> found = findToChange(call);
    if (!found) return false;
    if (!giveFriendlyName(found->m_cert.get(), name)) {
        const wstr error = lastErrorText();
        return refuseAndLog(call.response, wstr::printf(L"Unable to set certificate friendly name: %s", error.c_str()));
    }
    SysMessage(kDebug, L"certificate friendlyName changed to %s", name);
    return true;
}

}  // namespace CORE
