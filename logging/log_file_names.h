/// How log files are named, found and pruned. A base path is the log directory followed by a name base. A file counts
/// as ours only when the rest of its name has exactly our form; nothing else is ever listed or deleted.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/corestrvec.h>

namespace CORE {

/// The local date so many days ago, such as "2024-03-05"; empty for a day before the calendar starts.
wstr localDate(int daysAgo);

/// "<basePath>-2024-03-05.txt"
wstr mainLogName(const wstr& basePath, const wstr& date);

/// "<basePath>-2024-03-05-140709.txt", with the time now.
wstr newDebugLogName(const wstr& basePath);

/// The paths of the existing debug logs, oldest first.
corestrvec<wchar_t> listDebugLogs(const wstr& basePath);

void deleteMainLogsBefore(const wstr& basePath, const wstr& date);

/// Deletes all but the last `keep` of `paths`.
void deleteOldest(const corestrvec<wchar_t>& paths, size_t keep);

}  // namespace CORE
