#include "tests/support/files.h"

#include <atomic>
#include <stdexcept>

#include "libs/common/unique.h"

namespace support {

std::wstring widen(std::string_view text) {
    std::wstring wide(text.size(), L'\0');
    const int size = static_cast<int>(text.size());
    wide.resize(MultiByteToWideChar(CP_UTF8, 0, text.data(), size, wide.data(), size));
    return wide;
}

std::string narrow(std::wstring_view text) {
    std::string bytes(text.size() * 3, '\0');
    const int size = static_cast<int>(text.size());
    bytes.resize(WideCharToMultiByte(CP_UTF8, 0, text.data(), size, bytes.data(), size * 3, nullptr, nullptr));
    return bytes;
}

std::wstring programPath() {
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    return path;
}

std::wstring besideProgram(std::wstring_view fileName) {
    const std::wstring program = programPath();
    return program.substr(0, program.rfind(L'\\') + 1).append(fileName);
}

std::wstring copyOfProgram(const std::wstring& fileName) {
    static const std::wstring folder = makeTempFolder() + L'\\';
    const auto copy = [](const std::wstring& from, const std::wstring& name) {
        CopyFileW(from.c_str(), (folder + name).c_str(), TRUE);
    };
    copy(programPath(), fileName);
    for (const wchar_t* library : {L"relaymesh.dll", L"relaymesh_heap.dll", L"relaymesh_host.dll.so"})
        copy(besideProgram(library), library);
    return folder + fileName;
}

std::wstring makeTempFolder() {
    static std::atomic<int> made;
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(std::size(temp), temp);
    for (;;) {
        const std::wstring folder = temp + std::to_wstring(GetCurrentProcessId()) + L'-' + std::to_wstring(++made);
        if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
        if (GetLastError() != ERROR_ALREADY_EXISTS) throw std::runtime_error{"cannot create " + narrow(folder)};
    }
}

std::string readFile(const std::wstring& path) {
    constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    const CORE::UniqueFile file{CreateFileW(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr)};
    if (!file) return {};
    DWORD size = GetFileSize(file.get(), nullptr);
    std::string bytes(size, '\0');
    if (!ReadFile(file.get(), bytes.data(), size, &size, nullptr)) return {};
    bytes.resize(size);
    return bytes;
}

void writeFile(const std::wstring& path, std::string_view bytes) {
    const CORE::UniqueFile file{CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr)};
    DWORD written;
    if (!file || !WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
        throw std::runtime_error{"cannot write " + narrow(path)};
    }
}

bool fileExists(const std::wstring& path) {
    return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

StandardErrorTo::StandardErrorTo(const std::wstring& path)
    : file_{CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, 0,
                        nullptr)},
      before_{GetStdHandle(STD_ERROR_HANDLE)} {
    if (file_ == INVALID_HANDLE_VALUE) throw std::runtime_error{"cannot write " + narrow(path)};
    SetStdHandle(STD_ERROR_HANDLE, file_);
}

StandardErrorTo::~StandardErrorTo() {
    SetStdHandle(STD_ERROR_HANDLE, before_);
    CloseHandle(file_);
}

}  // namespace support
