#include "security/authorization_settings.h"

#include <relaymesh/coreportable.h>
#include <relaymesh/product.h>

#include "libs/common/unique.h"

namespace CORE {

constinit ProcessWide<initiator> g_authorizationSettings;

namespace {

constexpr wchar_t kUseRegistryAuthorize[] = L"UseRegistryAuthorize";

}  // namespace

void initiator::load() {
    if (loaded_) return;
    const coresync hold{loadLock_};
    if (loaded_) return;

    const wstr keyPath = productRegPath() + L"\\Node Manager";
    authorizeKeyPath_ = wstr::dropFirstPath(keyPath) + L"\\Authorize";
    processUserDomainName_ = coreportable::getUserDomainName();
    init(keyPath, corestrmap<wchar_t>{kUseRegistryAuthorize}, /*watch=*/true, /*policy=*/false);
    {
        // Under the lock, or a change that the watcher delivers meanwhile could be overwritten by the older value.
        const coresync settings{settingsLock()};
        changed(kUseRegistryAuthorize, get(kUseRegistryAuthorize));
    }
    loaded_ = true;
}

void initiator::changed(const wstr& name, const wstr& value) {
    sysconfig::changed(name, value);
    if (name != kUseRegistryAuthorize) return;
    UniqueKey key;
    registryMode_ =
        value.toBool() || RegOpenKeyExW(HKEY_LOCAL_MACHINE, authorizeKeyPath_, 0, KEY_READ, key.put()) == ERROR_SUCCESS;
}

}  // namespace CORE
