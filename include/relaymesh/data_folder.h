/// Where the product keeps what it writes at run time: logs, dumps, message files.
///
/// Ownership and threading: no state; any thread may call. A failure of the system is a result, never an exception.
///
/// Layer: logging
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>

namespace CORE {

/// The product's folder in the user's or the machine's application data, without a final backslash. Where the user's
/// cannot be had it is the machine's, and failing that `getProgramFilesFolder`. The folder need not exist yet.
RMX_API wstr getDataDirectory(bool perUser);

/// The product's folder among the program files, without a final backslash.
RMX_API wstr getProgramFilesFolder();

/// Creates a directory with its missing parents. True exactly when the directory is there afterwards.
RMX_API bool createDirectoryPath(const wchar_t* path);

}  // namespace CORE
