/// What the certificate operations keep between requests. Any thread may call the functions.
#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/property_bag.h>
#include <relaymesh/ref.h>

#include <map>

#include "libs/common/process_wide.h"
#include "libs/keyvault/certificates/cert_candidate.h"

namespace CORE {

struct CertificateState {
    static void forceClose(HCERTSTORE store) { CertCloseStore(store, CERT_CLOSE_STORE_FORCE_FLAG); }

    /// Held while a store or a stored key is changed, so that a certificate and its key change together.
    corecritsec changeLock;
    /// Held for a whole chain request. Taken before `clientStoreLock`.
    corecritsec chainLock;

    /// Guards the rest. The two handles do not change while requests run, and `chainLock` suffices for using them.
    corecritsec clientStoreLock;
    bool opened = false;
    /// The intermediate certificates that peers have presented to this program. Either handle may be null, which
    /// stands for the system's default.
    Unique<HCERTSTORE, forceClose> clientStore;
    UniqueChainEngine chainEngine;
    /// By store name, what `GetCertificateChain` found last.
    std::map<wstr, Ref<certCandidate>> cache;
};

extern constinit ProcessWide<CertificateState> g_certificates;

/// Makes the client store and the chain engine, once. A failure is told in that one response, and work goes on.
void openClientCertStore(PropertyBag& response);

void cacheCertificate(const wstr& storeName, Ref<certCandidate> certificate);
[[nodiscard]] Ref<certCandidate> cachedCertificate(const wstr& storeName);

/// Gives up all of it, once no request runs any more. The next request starts afresh.
void freeCertificateCache();

}  // namespace CORE
