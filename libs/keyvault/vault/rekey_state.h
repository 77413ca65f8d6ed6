/// Whether a rekey, or the delayed upgrade of legacy keys, is pending or running. Any thread may use it.
#pragma once

#include <relaymesh/coresync.h>

#include <atomic>

#include "libs/common/process_wide.h"

namespace CORE {

class RekeyState {
public:
    void begin() {
        ended_.Reset();
        rekeying_ = true;
    }

    void end() {
        rekeying_ = false;
        ended_.unlock();
    }

    [[nodiscard]] bool isRekeying() const { return rekeying_; }

    /// False when `ms` pass, or `abort` is set, before the end.
    bool waitForEnd(HANDLE abort, DWORD ms) { return ended_.lock(abort, ms); }

private:
    std::atomic<bool> rekeying_{false};
    coreevent ended_{nullptr, nullptr, /*initialState=*/FALSE, /*global=*/false, /*manualReset=*/TRUE};
};

extern constinit ProcessWide<RekeyState> g_rekeyState;

}  // namespace CORE
