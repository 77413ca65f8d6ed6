// This test program again under another name, and so with a vault of its own, which answers questions about keys.
#pragma once

#include "tests/keyvault/vault_fixture.h"
#include "tests/support/child_process.h"

namespace support {

/// What identifies the material of a key in this program's vault; empty when the key is refused.
std::string keyId(const std::wstring& name);

class OtherProgram {
public:
    /// Returns once its vault is open.
    explicit OtherProgram(const std::wstring& module);

    /// As `keyId`, there.
    std::string idOf(const std::string& name) { return child_.ask(name).value_or("no answer"); }
    /// The names that its vault lists.
    std::string names() { return idOf("?"); }

    /// Waits until `name` has that identifier there.
    [[nodiscard]] bool comesToSee(const std::string& name, const std::string& id) {
        return eventually([&] { return idOf(name) == id; });
    }

private:
    ChildProcess child_;
};

}  // namespace support
