/// What the smart-card functions keep for the whole process.
#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/ref.h>

#include "libs/common/crypto_handles.h"
#include "libs/common/process_wide.h"
#include "libs/keyvault/smartcard/ncrypt_lib.h"
#include "libs/keyvault/smartcard/removal_thread.h"

namespace CORE::smartcard {

struct SmartCardState {
    /// Guards the next two. The host is never called, and no thread is waited for, while it is held.
    corecritsec smartCardLock;
    UniqueCertificate lastSelectedCertificate;
    Ref<SmartCardRemovalThread> removalThread;

    /// A lock of its own, since opening a key can wait for the user.
    corecritsec ncryptLock;
    NCryptLib ncrypt;
};

extern ProcessWide<SmartCardState> g_smartCard;

}  // namespace CORE::smartcard
