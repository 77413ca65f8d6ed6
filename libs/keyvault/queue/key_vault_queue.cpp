#include "libs/keyvault/queue/key_vault_queue.h"

#include <relaymesh/product.h>
#include <relaymesh/work_item.h>

#include <memory>
#include <new>

#include "libs/keyvault/certificates/certificate_state.h"
#include "libs/keyvault/collections/collection_operations.h"
#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/queue/vault_call.h"
#include "libs/keyvault/sharing/key_vault_share.h"
#include "libs/keyvault/vault/key_vault.h"
#include "workers/worker_registry.h"

namespace CORE {
namespace {

void traceKeys(KeyVault& vault) {
    if (!wstr::readRegistry(productRegPath() + L"\\KeyVaultExtendedTraceLog", L"").toBool()) return;
    PropertyBag request, keys;
    request.addBool(L"Ex", true);
    vault.list({}, request, keys);
    SysMessage(kTrace, L"KEYVAULT START, keys:\r\n%s", keys.flattenForDisplay(L"\r\n"));
}

/// Owns the main vault from the first request that needs it until the shutdown.
class KeyVaultThreadGate final : public corethreadgate {
public:
    KeyVaultThreadGate() : corethreadgate{kKeyVaultQueue} {}

private:
    bool initiate() override {
        auto vault = std::make_unique<KeyVault>(keyVaultWorkerLock());
        if (!vault->init(/*withLegacy=*/true)) {
            SysMessage(kError, L"KeyVault cannot initiate");
            return false;
        }
        auto sharing = std::make_unique<KeyVaultShare>(*vault->pint);
        if (!sharing->initShare()) {
            SysMessage(kError, L"KeyVault closed on SHARED INIT FAILURE");
            return false;
        }
        vault->pint->setSharing(sharing.get());
        sharing_ = std::move(sharing);
        vault_ = std::move(vault);
        g_keyVaultQueue->mainVault = vault_.get();
        traceKeys(*vault_);
        return true;
    }

    // Not under the worker lock: both wait for threads of their own, which may be waiting for it.
    void closed() override {
        g_keyVaultQueue->mainVault = nullptr;
        vault_->pint->setSharing(nullptr);
        sharing_.reset();
        vault_.reset();
    }

    std::unique_ptr<KeyVault> vault_;
    std::unique_ptr<KeySharing> sharing_;
};

class KeyVaultWorker final : public WorkItem {
    bool MessageHandler(wstr& operation, PropertyBag& request, PropertyBag& response) override {
        if (!msgIsLocal()) return refuse(response, L"KeyVault remote access is not allowed");

        const DWORD start = GetTickCount();
        bool ok = false;
        try {
            ok = KeyVaultRequest(*this, operation, request, response);
        } catch (const std::bad_alloc&) {
            logFailure(g_errlogOutOfMem);
        }
        SysMessage(kDebug, L"KeyVault service got operation=%s, ok=%u, msecs=%u", operation, unsigned{ok},
                   GetTickCount() - start);
        return ok;
    }
};

WorkItem* KeyVaultWorkerFactory() {
    return new KeyVaultWorker;
}

}  // namespace

constinit ProcessWide<KeyVaultQueueState> g_keyVaultQueue;

void KeyVaultStart() {
    g_keyVaultQueue->gate.exchange(makeRef<KeyVaultThreadGate>());
    AddWorkerImpl(
        {.name = kKeyVaultQueue, .description = L"The Builtin Key Vault API Queue", .factory = KeyVaultWorkerFactory});
}

void KeyVaultShutdown() {
    const Ref<corethreadgate> gate = g_keyVaultQueue->gate.exchange(nullptr);
    if (!gate) return;
    gate->stop(/*callerEntered=*/false);
    freeCertificateCache();
    KeyCollectionsShutdown();
}

Ref<corethreadgate> keyVaultGate() {
    return g_keyVaultQueue->gate.get();
}

KeyVault* KeyVaultMainInstance() {
    return g_keyVaultQueue->mainVault;
}

corecritsec& keyVaultWorkerLock() {
    return g_keyVaultQueue->workerLock;
}

}  // namespace CORE
