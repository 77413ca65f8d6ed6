// Callers with fewer rights than the one administrator that Wine has.
//
//     const auto user = support::nonAdministratorToken();
//     { const support::Impersonation as{user.get()}; ... }                 // this thread
//     auto child = support::ChildProcess::role("client", {}, user.get());  // a whole process
#pragma once

#include <initializer_list>

#include "libs/common/unique.h"

namespace support {

/// This process's token, as a primary token without privileges, in which `groups` count only for denial.
CORE::UniqueHandle tokenWithout(std::initializer_list<WELL_KNOWN_SID_TYPE> groups);

/// A locally logged-on user who is no administrator.
CORE::UniqueHandle nonAdministratorToken();

/// A user who is neither an administrator nor logged on locally, and whom the default access lists therefore refuse.
CORE::UniqueHandle outsiderToken();

/// The calling thread acts under `token` until the scope ends.
class Impersonation {
public:
    explicit Impersonation(HANDLE token, SECURITY_IMPERSONATION_LEVEL level = SecurityImpersonation);
    Impersonation(const Impersonation&) = delete;
    Impersonation& operator=(const Impersonation&) = delete;
    ~Impersonation() { RevertToSelf(); }
};

}  // namespace support
