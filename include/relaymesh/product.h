/// The product's registry root, and which of its components are installed on this machine.
///
/// Layer: common
/// Ownership and threading: the process-wide `InstRole` is read when the library loads and never changes, so any
/// thread may use it.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>

#include <cstdint>

namespace CORE {

/// The key under which all settings live: `hive` followed by "\Software\Ostrel, Inc.\Ostrel Tavisk".
[[nodiscard]] RMX_API wstr productRegPath(wstr hive = L"HKLM");

/// At most one server bit is set; the agent and client bits are independent.
enum InstRoleFlags : uint32_t {
    InstRolePrimaryServer = 0x01,  ///< Server instance types 1 and 2.
    InstRoleGatewayServer = 0x02,  ///< Type 3.
    InstRoleAgent = 0x04,
    InstRoleClient = 0x08,
    InstRoleStorageServer = 0x10,   ///< Type 4.
    InstRoleIdentityServer = 0x20,  ///< Type 5.
    InstRoleAnyServer = 0x33,
};

class RMX_API InstRole {
public:
    /// Reads the registry. Use `GetInstRole` instead.
    InstRole();
    InstRole(const InstRole&) = default;
    InstRole& operator=(const InstRole&) = default;
    virtual ~InstRole();

    /// One line such as "Ostrel Pelm Agent and Client".
    [[nodiscard]] virtual wstr GetDesc() const;

    /// A set of `InstRoleFlags`.
    [[nodiscard]] uint32_t GetType() const noexcept { return type_; }
    /// The directory of the server, else of the agent, else of the client; empty when nothing is installed.
    [[nodiscard]] wstr GetInstPath() const { return installPath_; }

private:
    wstr installPath_;
    uint32_t type_ = 0;
};

[[nodiscard]] RMX_API InstRole& GetInstRole();

}  // namespace CORE
