/*
 * Keeps the process's table of authentication packages, from name to factory, behind AuthPackage's
 * static members. The table exists from InitAuthPackages until ClearAuthPackages; outside that
 * time lookups find nothing and changes are refused. One lock guards the table, and the helpers
 * here rely on their callers to hold it. Negotiation asks the table which offered packages are
 * installed.
 */
#include "security/package_registry.h"

#include <algorithm>

#include "security/auth_none.h"
#include "security/auth_package_int.h"
#include "security/auth_sspi.h"

namespace CORE {

constinit ProcessWide<PackageRegistry> g_authPackageRegistry;

namespace {

// CertSsl and TicketSsl count as built in although InitAuthPackages does not register them. Once
// added, they cannot be removed and are not listed as external.
bool isBuiltIn(const wstr& name) {
    constexpr const wchar_t* kBuiltIn[] = {kPackageSspi, kPackageCertSsl, kPackageTicketSsl, kPackageNone};
    return std::ranges::any_of(kBuiltIn, [&](const wchar_t* builtIn) { return name == builtIn; });
}

/// The caller holds the lock.
AuthPackageFactory findFactory(const wstr& name) {
    const auto& factories = g_authPackageRegistry->factories;
    if (!factories) return nullptr;
    const auto found = factories->find(name);
    return found == factories->end() ? nullptr : found->second;
}

/// Null unless the registry exists and may be changed. The caller holds the lock.
PackageRegistry::Factories* changeableFactories() {
    PackageRegistry& registry = *g_authPackageRegistry;
    return registry.factories && registry.allowChanges ? &*registry.factories : nullptr;
}

}  // namespace

void AuthPackage::InitAuthPackages(bool allowChanges) {
    PackageRegistry& registry = *g_authPackageRegistry;
    const coresync hold{registry.lock};
    // A second call changes nothing, not even allowChanges, until the table has been cleared.
    if (registry.factories) return;
    registry.factories = PackageRegistry::Factories{{kPackageSspi, AuthSSPI::create}, {kPackageNone, AuthNONE::create}};
    registry.allowChanges = allowChanges;
}

void AuthPackage::ClearAuthPackages(bool noLock) {
    // With noLock the caller answers for exclusion. The optional keeps the lock, when taken, until
    // the function returns.
    std::optional<coresync> hold;
    if (!noLock) hold.emplace(g_authPackageRegistry->lock);
    g_authPackageRegistry->factories.reset();
}

bool AuthPackage::AddAuthPackage(const wchar_t* name, AuthPackageFactory factory) {
    if (!name || !*name || !factory) return false;
    const coresync hold{g_authPackageRegistry->lock};
    auto* factories = changeableFactories();
    // emplace does not replace an entry, so adding a name twice returns false and leaves the first
    // factory in place.
    return factories && factories->emplace(name, factory).second;
}

void AuthPackage::RemoveAuthPackage(const wchar_t* name) {
    const coresync hold{g_authPackageRegistry->lock};
    auto* factories = changeableFactories();
    if (factories && !isBuiltIn(name)) factories->erase(name);
}

bool AuthPackage::IsAuthPackageInstalled(const wchar_t* name) {
    const coresync hold{g_authPackageRegistry->lock};
    return findFactory(name) != nullptr;
}

corestrvec<wchar_t> AuthPackage::GetExternalAuthPackages() {
    const coresync hold{g_authPackageRegistry->lock};
    corestrvec<wchar_t> names;
    if (const auto& factories = g_authPackageRegistry->factories) {
        for (const auto& [name, factory] : *factories) {
            if (!isBuiltIn(name)) names.push_back(name);
        }
    }
    return names;
}

AuthPackage* AuthPackage::CreateAuthPackage(const wchar_t* name) {
    const coresync hold{g_authPackageRegistry->lock};
    const AuthPackageFactory factory = findFactory(name);
    // The factory runs while the lock is held, so the entry cannot be removed between lookup and
    // call.
    return factory ? factory() : nullptr;
}

}  // namespace CORE
