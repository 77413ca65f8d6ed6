// The reader's side of the sharing.
#include <relaymesh/log.h>

#include "libs/keyvault/sharing/key_vault_share.h"

namespace CORE {

void KeyVaultShare::changed(const wstr& /*name*/, const wstr& /*value*/) {
    const coresync lock{settingsLock()};
    if (!m_hKeyRoot) return;
    const size_t before = offeredKeys.size();
    ShareValues offers = readValues(m_hKeyRoot.get(), ShareForm::Cng);
    std::erase_if(offers, [this](const auto& offer) { return !offer.second.admits(moduleName()); });

    const auto isWithdrawn = [&](const auto& offered) {
        return offeredKeys.contains(offered.first) && !offers.contains(offered.first);
    };
    std::erase_if(offeredKeysCAPI, isWithdrawn);
    std::erase_if(offeredKeys, isWithdrawn);
    for (const auto& [name, value] : offers) {
        OfferedKey& offered = offeredKeys.try_emplace(name, value).first->second;
        if (!offered.follow(value)) offered = OfferedKey{value};
    }

    if (offeredKeys.size() != before) {
        SysMessage(kInfo, L"KeyVaultShare %s %s, got %u shared keys", moduleName(),
                   changeCount == 0 ? L"initiated" : L"changed", static_cast<unsigned>(offeredKeys.size()));
    }
    ++changeCount;
}

Ref<KeyRecord> KeyVaultShare::loadShared(KeyName& name) {
    sysconfig_watch::changed(this);  // for a host that has switched the watching thread off
    const coresync lock{settingsLock()};
    for (OfferedKeys* keys : {&offeredKeys, &offeredKeysCAPI}) {
        if (const auto found = keys->find(name.name); found != keys->end()) return found->second.load(store_, name);
    }
    return nullptr;
}

uint32_t KeyVaultShare::listShared(const KeyName& filter, wstr& out) {
    sysconfig_watch::changed(this);
    const coresync lock{settingsLock()};
    const auto matches = [&](const wstr& name) { return filter.name.empty() || name.equalsi(filter.name); };
    uint32_t count = 0;
    for (const auto& [name, offered] : offeredKeys) {
        if (matches(name)) count += offered.listRecord(name, out);
    }
    for (const auto& [name, offered] : offeredKeysCAPI) {
        if (matches(name) && !offeredKeys.contains(name)) count += offered.listRecord(name, out);
    }
    return count;
}

}  // namespace CORE
