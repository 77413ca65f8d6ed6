#pragma once

#include <relaymesh/coresync.h>
#include <relaymesh/sysconfig.h>

#include <atomic>

#include "libs/common/process_wide.h"

namespace CORE {

/// What the authorisation knows of this process and its configuration.
class initiator final : public sysconfig {
public:
    ~initiator() override { cleanup(); }

    /// Reads the settings and starts to follow them, the first time. The calling thread must not be impersonating.
    void load();

    void changed(const wstr& name, const wstr& value) override;

    // These are valid once load() has returned.

    /// The access lists of registry keys are asked before the other rules.
    [[nodiscard]] bool registryMode() const { return registryMode_; }
    /// The root of those keys, below HKEY_LOCAL_MACHINE.
    [[nodiscard]] const wstr& authorizeKeyPath() const { return authorizeKeyPath_; }
    [[nodiscard]] const wstr& processUserDomainName() const { return processUserDomainName_; }

private:
    corecritsec loadLock_;
    std::atomic<bool> loaded_{};
    std::atomic<bool> registryMode_{};
    wstr authorizeKeyPath_;
    wstr processUserDomainName_;
};

extern ProcessWide<initiator> g_authorizationSettings;

}  // namespace CORE
