#include "libs/keyvault/store/key_tree.h"

#include <shlwapi.h>

#include "libs/keyvault/common/failures.h"
#include "libs/keyvault/store/registry.h"

namespace CORE {
namespace {

constexpr wchar_t kMarkValue[] = L"rekey";
constexpr DWORD kMaxValueName = 64;

KeyTree openTree(HKEY moduleKey, int number) {
    KeyTree tree{.number = number};
    tree.key = openRegistryKey(moduleKey, tree.name(), KEY_ALL_ACCESS);
    return tree;
}

bool isMarked(HKEY tree) {
    return RegQueryValueExW(tree, kMarkValue, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

KeyEntry readEntry(HKEY tree, const wstr& keyName) {
    KeyEntry entry;
    const UniqueKey key = openRegistryKey(tree, keyName, KEY_READ);
    for (DWORD index = 0; key; ++index) {
        wchar_t name[kMaxValueName];
        DWORD length = kMaxValueName;
        DWORD type = REG_NONE;
        const LSTATUS error = RegEnumValueW(key.get(), index, name, &length, nullptr, &type, nullptr, nullptr);
        if (error == ERROR_MORE_DATA) continue;  // too long for a number
        if (error != ERROR_SUCCESS) break;

        const wstr number = wstr{name, length}.noOctal();
        if (type == REG_BINARY && number.isNum() && number.toUInt() != 0)
            entry.generations.try_emplace(number.toUInt());
    }
    return entry;
}

}  // namespace

KeyTrees openKeyTrees(HKEY moduleKey) {
    KeyTrees trees{openTree(moduleKey, 1), openTree(moduleKey, 2)};
    if (!trees.leftOver.key) return trees;
    if (!trees.current.key || isMarked(trees.current.key.get())) std::swap(trees.current, trees.leftOver);
    if (trees.leftOver.key && subkeysOf(trees.current.key.get()).empty()) std::swap(trees.current, trees.leftOver);
    return trees;
}

void settleKeyTrees(HKEY moduleKey, KeyTrees& trees) {
    if (trees.leftOver.key) {
        trees.leftOver.key.reset();
        errorOk(SHDeleteKeyW(moduleKey, trees.leftOver.name()), "SHDeleteKeyW");
    }
    if (trees.current.key && isMarked(trees.current.key.get())) unmarkTree(trees.current.key.get());
}

bool markTree(HKEY tree) {
    constexpr wchar_t kMark = L'1';
    return errorOk(RegSetValueExW(tree, kMarkValue, 0, REG_SZ, reinterpret_cast<const BYTE*>(&kMark), sizeof kMark),
                   "RegSetValueExW");
}

bool unmarkTree(HKEY tree) {
    return errorOk(RegDeleteValueW(tree, kMarkValue), "RegDeleteValueW");
}

KeyTable readKeyTable(HKEY tree) {
    KeyTable table;
    for (const wstr& name : subkeysOf(tree)) table.try_emplace(name, readEntry(tree, name));
    return table;
}

bool readKeyData(HKEY tree, const KeyName& name, Bytes& record) {
    if (!isStorableName(name.name)) return errorOk(ERROR_INVALID_NAME, "RegOpenKeyExW");
    const UniqueKey key = openRegistryKey(tree, name.name, KEY_READ);
    DWORD type = REG_NONE;
    return winOk(static_cast<bool>(key), "RegOpenKeyExW") &&
           errorOk(readRegistryValue(key.get(), wstr{name.gen}, type, record), "RegQueryValueExW") &&
           (type == REG_BINARY || logFailure(name.isShared() ? L"KeyVault Share generation data NOT binary"
                                                             : L"KeyVault generation data NOT binary"));
}

}  // namespace CORE
