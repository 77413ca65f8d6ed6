#include <relaymesh/data_folder.h>
#include <relaymesh/log.h>

#include <shlobj.h>

namespace CORE {
namespace {

/// Created if it is missing; empty when it cannot be had.
wstr specialFolder(int folder) {
    wchar_t path[MAX_PATH]{};
    return SHGetSpecialFolderPathW(nullptr, path, folder, TRUE) ? path : L"";
}

wchar_t windowsDriveLetter() {
    wchar_t path[MAX_PATH]{};
    return GetWindowsDirectoryW(path, MAX_PATH) != 0 && path[0] != 0 ? path[0] : L'C';
}

bool isDirectory(const wchar_t* path) {
    const DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

wstr getDataDirectory(bool perUser) {
    wstr folder = perUser ? specialFolder(CSIDL_LOCAL_APPDATA) : wstr{};
    if (folder.empty()) folder = specialFolder(CSIDL_COMMON_APPDATA);
    return folder.empty() ? getProgramFilesFolder() : folder + L"\\Ostrel\\Tavisk";
}

wstr getProgramFilesFolder() {
    const wstr folder = specialFolder(CSIDL_PROGRAM_FILES);
    if (!folder.empty()) return folder + L"\\Ostrel\\Ostrel Pelm";
    SysMessage(kError, L"SHGetSpecialFolderPath FAILED");
    return wstr{windowsDriveLetter()} + L":\\Program Files\\Ostrel\\Ostrel Pelm";
}

bool createDirectoryPath(const wchar_t* path) {
    if (!path || !*path) return false;
    if (isDirectory(path)) return true;
    // Only the outcome counts: a parent may be a server name, and another process may create the directory first.
    createDirectoryPath(wstr::dropLastPath(path));
    return CreateDirectoryW(path, nullptr) || isDirectory(path);
}

}  // namespace CORE
