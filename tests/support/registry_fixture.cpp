#include "tests/support/registry_fixture.h"

#include <gtest/gtest.h>

#include "tests/support/files.h"

namespace support {

RegistryFixture::RegistryFixture(std::wstring root, HKEY hive) : root_{std::move(root)}, hive_{hive} {}

RegistryFixture::~RegistryFixture() {
    for (; !before_.empty(); before_.pop_back()) write(before_.back().first, before_.back().second);
}

void RegistryFixture::set(const std::wstring& path, const std::wstring& text) {
    setRaw(path, REG_SZ, {reinterpret_cast<const char*>(text.c_str()), (text.size() + 1) * sizeof(wchar_t)});
}

void RegistryFixture::setDword(const std::wstring& path, DWORD number) {
    setRaw(path, REG_DWORD, {reinterpret_cast<const char*>(&number), sizeof number});
}

void RegistryFixture::setRaw(const std::wstring& path, DWORD type, std::string_view bytes) {
    change(path, Value{type, std::string{bytes}});
}

void RegistryFixture::remove(const std::wstring& path) {
    change(path, std::nullopt);
}

void RegistryFixture::removeTree(const std::wstring& subKey) {
    RegDeleteTreeW(hive_, (root_ + L'\\' + subKey).c_str());
}

std::optional<RegistryFixture::Value> RegistryFixture::get(const std::wstring& path) const {
    const auto [key, name] = locate(path);
    Value value{};
    DWORD size = 0;
    const auto read = [&](void* to) {
        return RegGetValueW(hive_, key.c_str(), name.c_str(), RRF_RT_ANY | RRF_NOEXPAND, &value.type, to, &size) == 0;
    };
    if (!read(nullptr)) return std::nullopt;
    value.bytes.resize(size);
    if (!read(value.bytes.data())) return std::nullopt;
    value.bytes.resize(size);
    return value;
}

RegistryFixture::Place RegistryFixture::locate(const std::wstring& path) const {
    const std::wstring whole = root_ + (path.starts_with(L'\\') ? L"" : L"\\") + path;
    const size_t last = whole.rfind(L'\\');
    return {whole.substr(0, last), whole.substr(last + 1)};
}

void RegistryFixture::change(const std::wstring& path, const std::optional<Value>& value) {
    before_.emplace_back(path, get(path));
    EXPECT_TRUE(write(path, value)) << "cannot change " << narrow(path);
}

bool RegistryFixture::write(const std::wstring& path, const std::optional<Value>& value) const {
    const auto [key, name] = locate(path);
    if (!value) {
        const LSTATUS status = RegDeleteKeyValueW(hive_, key.c_str(), name.c_str());
        return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND;
    }
    const auto size = static_cast<DWORD>(value->bytes.size());
    return RegSetKeyValueW(hive_, key.c_str(), name.c_str(), value->type, value->bytes.data(), size) == ERROR_SUCCESS;
}

}  // namespace support
