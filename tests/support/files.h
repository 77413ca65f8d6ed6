// Files, folders and their names, without the library's help.
#pragma once

#include <string>
#include <string_view>

namespace support {

/// Between UTF-8 and UTF-16.
std::wstring widen(std::string_view text);
std::string narrow(std::wstring_view text);

std::wstring programPath();

/// The path of a file beside this program, where the build puts all programs and DLLs.
std::wstring besideProgram(std::wstring_view fileName);

/// The path of a copy of this program with another file name. It lies in the prefix, beside a copy of the library.
std::wstring copyOfProgram(const std::wstring& fileName);

/// A new, empty folder, without a closing backslash. It goes with the prefix.
std::wstring makeTempFolder();

/// The file's bytes; empty when it cannot be read. A file that others are writing can be read too.
std::string readFile(const std::wstring& path);
void writeFile(const std::wstring& path, std::string_view bytes);
bool fileExists(const std::wstring& path);

/// While it lives, the process's standard error goes to a new file at `path`, which may be read meanwhile; children
/// started then take it as theirs.
class StandardErrorTo {
public:
    explicit StandardErrorTo(const std::wstring& path);
    ~StandardErrorTo();
    StandardErrorTo(const StandardErrorTo&) = delete;
    StandardErrorTo& operator=(const StandardErrorTo&) = delete;

private:
    void* file_;
    void* before_;
};

}  // namespace support
