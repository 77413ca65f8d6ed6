#include "tests/keyvault/vault_fixture.h"

#include <ntsecapi.h>

#include "libs/common/crypto_handles.h"
#include "tests/support/files.h"
#include "tests/support/host_command.h"

namespace support {

using namespace CORE;

VaultItem::VaultItem(const wchar_t* name, const wchar_t* text) {
    item.add(name, text);
}

VaultItem::VaultItem(const wchar_t* name, const std::string& bytes) {
    item.addBinary(name, bytes.data(), bytes.size());
}

VaultItem::VaultItem(const wchar_t* name, const PropertyBag& bag) {
    item.addBag(name, bag, /*copy=*/true);
}

PropertyBag itemsOf(const VaultItems& items) {
    PropertyBag bag;
    for (const VaultItem& one : items) bag.merge(&one.item, /*overwrite=*/true, /*copyBags=*/true);
    return bag;
}

std::string VaultAnswer::bytes(const wchar_t* name) const {
    const auto value = bag.getBinary(name);
    return {value.begin(), value.end()};
}

VaultAnswer tryVault(const wchar_t* operation, const VaultItems& items, const std::string& data) {
    VaultAnswer answer;
    MsgBinary in{data.data(), data.size(), /*copy=*/false};
    MsgBinary out;
    answer.ok = KeyVaultCall(operation, itemsOf(items), answer.bag, &in, &out) == MessageHandler::Ok;
    answer.data.assign(out.bytes().begin(), out.bytes().end());
    return answer;
}

VaultAnswer vault(const wchar_t* operation, const VaultItems& items, const std::string& data) {
    VaultAnswer answer = tryVault(operation, items, data);
    EXPECT_TRUE(answer.ok) << narrow(operation) << " " << narrow(itemsOf(items).get(L"name", L"").view()) << ": "
                           << narrow(answer.error());
    return answer;
}

std::wstring refusal(const wchar_t* operation, const VaultItems& items, const std::string& data) {
    const VaultAnswer answer = tryVault(operation, items, data);
    EXPECT_FALSE(answer.ok) << narrow(operation) << " " << narrow(itemsOf(items).get(L"name", L"").view());
    return answer.error();
}

void addStoredKey(const wchar_t* operation, const wchar_t* name, int bits, const wchar_t* master) {
    vault(operation, {{L"name", name}, {L"length", bits}, {L"persist", L"true"}, {L"encipherName", master}});
}

std::string rawKey(const std::wstring& name) {
    constexpr size_t kHeaderSize = 12;
    return vault(L"getKeyRaw", {{L"name", name}}).data.erase(0, kHeaderSize);
}

std::string hexOf(const std::string& bytes) {
    std::string text;
    for (const unsigned char byte : bytes) text += {"0123456789abcdef"[byte >> 4], "0123456789abcdef"[byte & 15]};
    return text;
}

uint32_t wordAt(const std::string& bytes, size_t offset) {
    uint32_t word = 0;
    bytes.copy(reinterpret_cast<char*>(&word), sizeof word, offset);
    return word;
}

std::string rootKeyBlob() {
    std::wstring name = L"L$kek-KeyVault_" + ownModule() + L"_root";
    const auto nameSize = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    LSA_UNICODE_STRING objectName{nameSize, nameSize, name.data()};
    LSA_OBJECT_ATTRIBUTES attributes{};
    Unique<LSA_HANDLE, LsaClose> policy;
    Unique<LSA_UNICODE_STRING*, LsaFreeMemory> secret;
    LsaOpenPolicy(nullptr, &attributes, POLICY_GET_PRIVATE_INFORMATION, policy.put());
    if (LsaRetrievePrivateData(policy.get(), &objectName, secret.put()) != 0) return {};

    std::string blob = judge("openssl base64 -d -A -in in -out out",
                             {{L"in", narrow({secret->Buffer, secret->Length / sizeof(wchar_t)})}});
    auto* const bytes = reinterpret_cast<PUCHAR>(blob.data());
    auto size = static_cast<ULONG>(blob.size());
    UniqueCngAlgorithm rsa;
    UniqueCngKey key;
    BCryptOpenAlgorithmProvider(rsa.put(), BCRYPT_RSA_ALGORITHM, nullptr, 0);
    EXPECT_EQ(BCryptImportKeyPair(rsa.get(), nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, key.put(), bytes, size, 0), 0);
    EXPECT_EQ(BCryptExportKey(key.get(), nullptr, LEGACY_RSAPRIVATE_BLOB, bytes, size, &size, 0), 0);
    return blob.substr(0, size);
}

std::wstring ownModule() {
    return wstr::dropSuffix(wstr::lastPath(programPath().c_str())).c_str();
}

std::wstring storePath(const std::wstring& module) {
    return L"KeyVaultCNG\\" + module;
}

std::wstring treesOf(const std::wstring& module) {
    std::wstring trees;
    for (const wchar_t* tree : {L"1", L"2"}) {
        HKEY key = nullptr;
        const std::wstring path = kProductKey + L'\\' + storePath(module) + L'\\' + tree;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) continue;
        RegCloseKey(key);
        trees += tree;
    }
    return trees;
}

std::string judge(const std::string& command, const std::vector<std::pair<std::wstring, std::string>>& files) {
    const std::wstring folder = makeTempFolder();
    for (const auto& [name, bytes] : files) writeFile(folder + L'\\' + name, bytes);
    const HostResult result = runOnHost(folder, command);
    EXPECT_EQ(result.exitCode, 0) << command << "\n" << result.output;
    return readFile(folder + L"\\out");
}

VaultTest::VaultTest() {
    registry.removeTree(storePath());
    running_.emplace();
}

void VaultTest::restart() {
    stop();
    running_.emplace();
}

}  // namespace support
