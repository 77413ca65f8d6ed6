// What the tests of the channels' security share.
#pragma once

#include <gmock/gmock.h>

#include "security/auth_channel.h"
#include "security/auth_none.h"
#include "tests/support/framework.h"
#include "tests/support/log_capture.h"
#include "tests/support/pair_channel.h"
#include "tests/support/print_strings.h"
#include "tests/support/registry_fixture.h"
#include "wine/sspi/accounts.h"

namespace CORE {

inline void PrintTo(channelErrorTypes error, std::ostream* out) {
    *out << wstr{channelErrorName(error)}._mstr().c_str();
}

inline AuthChannel& authOf(const Ref<support::PairChannel>& channel) {
    return AuthChannel::of(*channel);
}

inline constexpr wchar_t kDomain[] = L"CORP";
inline constexpr wchar_t kPassword[] = L"correct horse";

/// A running framework on a machine where ALICE and BOB are plain users and ROOT is an administrator.
class SecurityTest : public support::FrameworkTest {
protected:
    explicit SecurityTest(const support::StartOptions& options = {}) : FrameworkTest{options} {
        standin::addAccount(kDomain, L"ALICE", kPassword, standin::Rights::User);
        standin::addAccount(kDomain, L"BOB", kPassword, standin::Rights::User);
        standin::addAccount(kDomain, L"ROOT", kPassword, standin::Rights::Administrator);
    }

    /// Servers accept NONE as well, which is all that a scripted peer speaks.
    void acceptNone() {
        registry.setRaw(L"Authenticate\\AuthPackagesIncoming", REG_MULTI_SZ,
                        support::wire::utf16({L"SSPI\0NONE\0\0", 11}));
    }

    support::RegistryFixture registry;
};

}  // namespace CORE
