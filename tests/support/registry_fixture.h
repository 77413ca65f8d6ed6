#pragma once

#include <relaymesh/api.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace support {

inline const std::wstring kProductKey = L"Software\\Ostrel, Inc.\\Ostrel Tavisk";
inline const std::wstring kPolicyKey = L"Software\\Policies\\Ostrel, Inc.\\Ostrel Tavisk";

/// Writes values below one key, without the library's help, and puts back what was there when it goes.
/// A path is the sub-keys and the value's name: L"Node Manager\\Management Port".
class RegistryFixture {
public:
    explicit RegistryFixture(std::wstring root = kProductKey, HKEY hive = HKEY_LOCAL_MACHINE);
    RegistryFixture(const RegistryFixture&) = delete;
    RegistryFixture& operator=(const RegistryFixture&) = delete;
    ~RegistryFixture();

    struct Value {
        DWORD type;
        std::string bytes;
    };

    void set(const std::wstring& path, const std::wstring& text);
    void setDword(const std::wstring& path, DWORD number);
    void setRaw(const std::wstring& path, DWORD type, std::string_view bytes);
    void remove(const std::wstring& path);

    /// Deletes a sub-key with all below it, for good.
    void removeTree(const std::wstring& subKey);

    std::optional<Value> get(const std::wstring& path) const;

private:
    struct Place {
        std::wstring key;
        std::wstring name;
    };

    Place locate(const std::wstring& path) const;
    void change(const std::wstring& path, const std::optional<Value>& value);
    bool write(const std::wstring& path, const std::optional<Value>& value) const;

    std::wstring root_;
    HKEY hive_;
    std::vector<std::pair<std::wstring, std::optional<Value>>> before_;
};

}  // namespace support
