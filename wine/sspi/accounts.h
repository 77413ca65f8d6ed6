// Who can log on through the Negotiate stand-in. It all lies in the prefix's registry, so every process of a prefix
// knows the same accounts and no other prefix does.
//
// A client that gives no identity logs on as the prefix's user, and is an administrator to the server exactly when the
// token of the thread that acquired the credentials is one. Wine has one user only: whoever logged on, the server
// impersonates a token of that user, without the Administrators group for a client who is no administrator.
// GetUserNameEx names the account meanwhile, as DOMAIN\USER in capitals.
#pragma once

#include <relaymesh/api.h>

#include <optional>
#include <string>
#include <string_view>

#include "libs/common/bytes.h"

namespace standin {

enum class Rights : uint8_t { User, Administrator };

/// Creates or replaces an account that logs on with a password. Letter case matters in the password only.
bool addAccount(std::wstring_view domain, std::wstring_view user, std::wstring_view password, Rights rights);

struct Account {
    Rights rights;
    CORE::Bytes key;
};

std::wstring accountName(std::wstring_view domain, std::wstring_view user);
std::optional<Account> findAccount(const std::wstring& name);
CORE::Bytes keyOfPassword(const std::wstring& name, std::wstring_view password);

/// The random secret of the prefix's user, made at its first use; empty when it cannot be had.
CORE::Bytes keyOfCurrentUser();

/// Has the calling thread act with `token` and go by `name`; without one, by that of the prefix's user.
bool impersonateAccount(HANDLE token, std::wstring_view name);

}  // namespace standin
