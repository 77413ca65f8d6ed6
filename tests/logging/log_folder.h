// A fixture for tests whose child processes log: a log directory of their own, and ways to read it.
#pragma once

#include <gmock/gmock.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "libs/common/unique.h"
#include "tests/support/files.h"
#include "tests/support/registry_fixture.h"

namespace support {

/// The names in `folder` that match `pattern`, sorted.
inline std::vector<std::wstring> listFolder(const std::wstring& folder, const std::wstring& pattern = L"*") {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW found{};
    const CORE::UniqueFind search{FindFirstFileW((folder + L'\\' + pattern).c_str(), &found)};
    for (bool more = bool{search}; more; more = FindNextFileW(search.get(), &found)) {
        if (found.cFileName[0] != L'.') names.emplace_back(found.cFileName);
    }
    std::ranges::sort(names);
    return names;
}

/// The lines of `text` that contain `part`, without their line feeds.
inline std::vector<std::string> linesWith(const std::string& text, std::string_view part = {}) {
    std::vector<std::string> lines;
    std::istringstream stream{text};
    for (std::string line; std::getline(stream, line);) {
        if (line.find(part) != line.npos) lines.push_back(line);
    }
    return lines;
}

/// Matches a text in which the parts occur one after the other.
MATCHER_P(HasInOrder, parts, "has in order " + testing::PrintToString(parts)) {
    size_t at = 0;
    for (const std::string& part : parts) {
        at = arg.find(part, at);
        if (at == std::string::npos) {
            *result_listener << "which lacks \"" << part << '"';
            return false;
        }
        at += part.size();
    }
    return true;
}

inline auto hasInOrder(std::vector<std::string> parts) {
    return HasInOrder(std::move(parts));
}

class LogFolder : public testing::Test {
protected:
    LogFolder() { useNewFolder(); }

    void useNewFolder() {
        folder = makeTempFolder();
        registry.set(L"Log\\LogFileDirectory", folder);
    }

    [[nodiscard]] std::wstring path(const std::wstring& name) const { return folder + L'\\' + name; }

    /// The contents of all such files, oldest first.
    [[nodiscard]] std::string mainLog() const { return contents(L"log-*"); }
    [[nodiscard]] std::string debugLog() const { return contents(L"debug-*"); }

    RegistryFixture registry;
    std::wstring folder;

private:
    [[nodiscard]] std::string contents(const std::wstring& pattern) const {
        std::string all;
        for (const std::wstring& name : listFolder(folder, pattern)) all += readFile(path(name));
        return all;
    }
};

}  // namespace support
