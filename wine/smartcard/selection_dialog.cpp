// The certificate selection dialog. Without a script the user cancels it.
#include "wine/smartcard/card_readers.h"

namespace standin {
namespace {

// The function object is allocated once and not destroyed, so it can still be called while the
// process's static objects are torn down.
auto& script() {
    static auto* const chooses = new std::function<bool(PCCERT_CONTEXT)>;
    return *chooses;
}

}  // namespace

void scriptSelectionDialog(std::function<bool(PCCERT_CONTEXT)> chooses) {
    script() = std::move(chooses);
}

BOOL WINAPI selectCertificate(CERT_SELECT_STRUCT_W* selection) {
    // Just one slot for the result is accepted. An empty script tests false and counts as a
    // cancelled dialog.
    if (!script() || selection->dwSize != sizeof *selection || selection->cCertContext != 1) return FALSE;
    for (const HCERTSTORE store : std::span{selection->arrayCertStore, selection->cCertStore}) {
        // Each call frees the context passed to it. A match leaves the loop without another call,
        // so that context stays alive and passes to the caller, who must free it.
        for (PCCERT_CONTEXT shown{}; (shown = CertEnumCertificatesInStore(store, shown));) {
            if (!script()(shown)) continue;
            selection->arrayCertContext[0] = shown;
            return TRUE;
        }
    }
    return FALSE;
}

}  // namespace standin
