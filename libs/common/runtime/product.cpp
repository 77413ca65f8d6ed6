/*
 * Finds out from the installers' registry values which roles this machine has and where the
 * product is installed. `readInstallation` collects the raw values from one or two registry views,
 * and the `InstRole` constructor turns them into role bits and one path. `GetDesc` turns the bits
 * back into text, and `GetInstRole` hands out the process-wide instance.
 */
#include <relaymesh/product.h>

#include "libs/common/runtime/process_objects.h"
#include "libs/common/unique.h"

namespace CORE {

constinit ProcessWide<InstRole> g_instRole;

namespace {

constexpr const wchar_t* kProductName = L"Ostrel Pelm";

/// By server instance type.
constexpr uint32_t kServerRoles[] = {0,
                                     InstRolePrimaryServer,
                                     InstRolePrimaryServer,
                                     InstRoleGatewayServer,
                                     InstRoleStorageServer,
                                     InstRoleIdentityServer};

struct RoleWord {
    uint32_t role;
    const wchar_t* word;
};

constexpr RoleWord kRoleWords[] = {
    {InstRolePrimaryServer, L" Primary Server"},
    {InstRoleGatewayServer, L" Gateway Server"},
    {InstRoleStorageServer, L" Storage Server"},
    {InstRoleIdentityServer, L" Identity Server"},
    {InstRoleAgent, L" Agent"},
    {InstRoleClient, L" Client"},
};

/// What the installers have recorded.
struct Installation {
    int serverType = 0;
    wstr serverPath;
    wstr agentPath;
    wstr clientPath;

    /// The server values come from this view of the registry, if it has the key; the others only where missing.
    void readView(REGSAM view) {
        UniqueKey key;
        // The hive is passed as a handle, so the path must lose its first part.
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, wstr::dropFirstPath(productRegPath()), 0, KEY_QUERY_VALUE | view,
                          key.put()) != ERROR_SUCCESS) {
            // Without the key, everything that an earlier view supplied stays.
            return;
        }
        const auto read = [&key](const wchar_t* name) { return wstr::readRegistry(key.get(), name, L""); };
        serverType = read(L"ServerInstanceType").toInt();
        serverPath = read(L"ServerInstallPath");
        if (agentPath.empty()) agentPath = read(L"AgentInstallPath");
        if (clientPath.empty()) clientPath = read(L"ClientInstallPath");
    }
};

Installation readInstallation() {
    Installation found;
    found.readView(KEY_WOW64_64KEY);
    // A server type in the 64-bit view ends the search, even if the agent or client path is empty.
    // Otherwise one missing path is enough to look in the 32-bit view, which cannot replace a path
    // that was already found.
    if (found.serverType == 0 && (found.agentPath.empty() || found.clientPath.empty())) found.readView(KEY_WOW64_32KEY);
    return found;
}

}  // namespace

wstr productRegPath(wstr hive) {
    return std::move(hive) + L"\\Software\\Ostrel, Inc.\\Ostrel Tavisk";
}

InstRole::InstRole() {
    const Installation found = readInstallation();
    // The table has six entries, so types 1 to 5 count as servers. 0, a negative number or 6 falls
    // through to the agent's path, or the client's if there is no agent.
    if (found.serverType > 0 && found.serverType < std::ssize(kServerRoles)) {
        type_ = kServerRoles[found.serverType];
        installPath_ = found.serverPath;
    } else {
        installPath_ = found.agentPath.empty() ? found.clientPath : found.agentPath;
    }
    // Roles add up: type 3 with an agent path gives gateway and agent, while the install path
    // stays the server's.
    if (!found.agentPath.empty()) type_ |= InstRoleAgent;
    if (!found.clientPath.empty()) type_ |= InstRoleClient;
}

InstRole::~InstRole() = default;

wstr InstRole::GetDesc() const {
    wstr roles;
    for (const auto& [role, word] : kRoleWords) {
        if ((type_ & role) == 0) continue;
        // Each word brings its own leading space, so primary and agent together give " Primary
        // Server and Agent" after the product name.
        if (!roles.empty()) roles << L" and";
        roles << word;
    }
    return wstr(kProductName) + (roles.empty() ? L" Unknown" : roles.c_str());
}

InstRole& GetInstRole() {
    return *g_instRole;
}

}  // namespace CORE
