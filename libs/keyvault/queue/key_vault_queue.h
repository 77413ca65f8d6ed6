/// The built-in queue "KeyVault", and the gate behind which the process's main vault is made on first use.
///
/// Threading: `Start` and `Shutdown` of the framework call the two hooks; any thread may call the rest.
#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/ref.h>

#include "libs/common/process_wide.h"
#include "libs/common/runtime/guarded_ref.h"
#include "libs/keyvault/common/corethreadgate.h"

namespace CORE {

class KeyVault;

inline constexpr wchar_t kKeyVaultQueue[] = L"KeyVault";

void KeyVaultStart();
void KeyVaultShutdown();

/// Null before the start and after the shutdown: `GateEntry inside{keyVaultGate()}` then admits nobody.
[[nodiscard]] Ref<corethreadgate> keyVaultGate();

/// The main vault, for a caller who is inside the gate; null when there is none.
[[nodiscard]] KeyVault* KeyVaultMainInstance();

/// The owner lock of the main vault and of the collections' vault.
[[nodiscard]] corecritsec& keyVaultWorkerLock();

struct KeyVaultQueueState {
    corecritsec workerLock;
    GuardedRef<corethreadgate> gate;
    std::atomic<KeyVault*> mainVault{nullptr};
};

extern constinit ProcessWide<KeyVaultQueueState> g_keyVaultQueue;

}  // namespace CORE
