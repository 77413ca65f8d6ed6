#include "logging/log_file_names.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "libs/common/unique.h"
#include "logging/time_stamp.h"

namespace CORE {
namespace {

// What follows the base in a name; a question mark stands for a digit.
constexpr wstr::View kMainLogForm = L"-\?\?\?\?-\?\?-\?\?.txt";
constexpr wstr::View kDebugLogForm = L"-\?\?\?\?-\?\?-\?\?-\?\?\?\?\?\?.txt";

constexpr __time64_t kSecondsPerDay = 86'400;

bool hasForm(wstr::View ending, wstr::View form) {
    return std::ranges::equal(ending, form, [](wchar_t actual, wchar_t wanted) {
        return wanted == L'?' ? actual >= L'0' && actual <= L'9' : towlower(actual) == wanted;
    });
}

/// Sorted by name, and so by age. The system's wildcards alone would let in other characters, and short names too.
corestrvec<wchar_t> listLogFiles(const wstr& basePath, wstr::View form) {
    corestrvec<wchar_t> paths;
    WIN32_FIND_DATAW found{};
    const UniqueFind search{FindFirstFileW(basePath + wstr{form}, &found)};
    if (!search) return paths;

    const size_t baseLength = wstr::lastPath(basePath).length();
    do {
        const wstr ending = wstr{found.cFileName}.substr(baseLength);
        const bool directory = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        if (!directory && hasForm(ending, form)) paths.push_back(basePath + ending);
    } while (FindNextFileW(search.get(), &found));
    std::ranges::sort(paths, {}, &wstr::view);
    return paths;
}

}  // namespace

wstr localDate(int daysAgo) {
    const __time64_t then = _time64(nullptr) - daysAgo * kSecondsPerDay;
    std::tm fields{};
    if (then < 0 || _localtime64_s(&fields, &then) != 0) return {};
    return wstr::timeStamp(&fields, L'-', 0, 0, 0);
}

wstr mainLogName(const wstr& basePath, const wstr& date) {
    return basePath + L'-' + date + L".txt";
}

wstr newDebugLogName(const wstr& basePath) {
    wstr time = logTimeStamp().left(wstr::View{L"2024-03-05T14:07:09"}.size());
    time.findAndReplace(L'T', L'-');
    time.findAndReplace(L":", L"");
    return basePath + L'-' + time + L".txt";
}

corestrvec<wchar_t> listDebugLogs(const wstr& basePath) {
    return listLogFiles(basePath, kDebugLogForm);
}

void deleteMainLogsBefore(const wstr& basePath, const wstr& date) {
    const wstr cutoff = basePath + L'-' + date;
    for (const wstr& path : listLogFiles(basePath, kMainLogForm)) {
        if (path.view() < cutoff.view()) _wremove(path);
    }
}

void deleteOldest(const corestrvec<wchar_t>& paths, size_t keep) {
    for (size_t i = 0; i + keep < paths.size(); ++i) _wremove(paths[i]);
}

}  // namespace CORE
