#pragma once

#include <relaymesh/corestrvec.h>

#include "libs/common/unique.h"

namespace CORE {

/// The names, without the folder, of the files in it that match a wildcard pattern; in the file system's order.
[[nodiscard]] inline corestrvec<wchar_t> filesMatching(const wstr& folder, const wstr& pattern) {
    corestrvec<wchar_t> names;
    WIN32_FIND_DATAW entry;
    const UniqueFind search{FindFirstFileW(folder + L"\\" + pattern, &entry)};
    for (bool found = static_cast<bool>(search); found; found = FindNextFileW(search.get(), &entry)) {
        if (!(entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.emplace_back(entry.cFileName);
    }
    return names;
}

}  // namespace CORE
