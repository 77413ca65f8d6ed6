// Requests to the key vault, as a host makes them, and a look at what it keeps in the registry.
//
//     using KeysTest = support::VaultTest;
//     TEST_F(KeysTest, AddsAMaster) {
//         EXPECT_EQ(support::vault(L"addMaster", {{L"name", L"M"}}).text(L"gen"), L"1");
//     }
#pragma once

#include <gmock/gmock.h>
#include <relaymesh/key_vault_call.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/framework.h"
#include "tests/support/registry_fixture.h"

namespace support {

/// A request's item: a text, bytes (a std::string) or a bag of further items.
struct VaultItem {
    VaultItem(const wchar_t* name, const wchar_t* text);
    VaultItem(const wchar_t* name, const std::wstring& text) : VaultItem{name, text.c_str()} {}
    VaultItem(const wchar_t* name, int number) : VaultItem{name, std::to_wstring(number)} {}
    VaultItem(const wchar_t* name, const std::string& bytes);
    VaultItem(const wchar_t* name, const CORE::PropertyBag& bag);

    CORE::PropertyBag item;
};

using VaultItems = std::vector<VaultItem>;

CORE::PropertyBag itemsOf(const VaultItems& items);

struct VaultAnswer {
    bool ok = false;
    CORE::PropertyBag bag;
    std::string data;  ///< the attachment

    std::wstring text(const wchar_t* name) const { return bag.get(name, L"").c_str(); }
    std::string bytes(const wchar_t* name) const;
    std::wstring error() const { return text(L"ErrorText"); }
};

/// One request through KeyVaultCall, with `data` as its attachment.
VaultAnswer tryVault(const wchar_t* operation, const VaultItems& items = {}, const std::string& data = {});

/// The same; the test fails unless the answer is Ok.
VaultAnswer vault(const wchar_t* operation, const VaultItems& items = {}, const std::string& data = {});

/// The error text of a request; the test fails unless the answer is Error.
std::wstring refusal(const wchar_t* operation, const VaultItems& items = {}, const std::string& data = {});

/// An AES key ("addKey") or an RSA pair ("addKeyPair") that is stored under `master`.
void addStoredKey(const wchar_t* operation, const wchar_t* name, int bits, const wchar_t* master);

/// The bytes of a symmetric operational key.
std::string rawKey(const std::wstring& name);

std::string hexOf(const std::string& bytes);

/// The little-endian 32-bit number at `offset`.
uint32_t wordAt(const std::string& bytes, size_t offset);

/// The root key of this program's store, taken from LSA private data, as a CryptoAPI blob that openssl reads.
std::string rootKeyBlob();

/// This program's name without its extension, which is the name of its store.
std::wstring ownModule();

/// The path of a module's store below the product key, for a RegistryFixture.
std::wstring storePath(const std::wstring& module = ownModule());

/// The trees that a module's store has now: "1", "2", "12" or none.
std::wstring treesOf(const std::wstring& module = ownModule());

/// Runs a command line of the machine in a new folder that holds the given files. The test fails unless it succeeds.
/// Returns what the command wrote to the file "out".
std::string judge(const std::string& command, const std::vector<std::pair<std::wstring, std::string>>& files = {});

/// A running framework whose vault has no keys. The root key, which is slow to make, stays from test to test.
class VaultTest : public testing::Test {
protected:
    VaultTest();
    void TearDown() override { stop(); }

    void stop() { running_.reset(); }
    /// Shutdown and Start: whatever is used afterwards comes from the registry.
    void restart();

    RegistryFixture registry;

private:
    std::optional<RunningFramework> running_;
};

}  // namespace support
