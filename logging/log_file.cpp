#include "logging/log_file.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <cstdio>

#include "libs/common/unique.h"
#include "logging/log_sec_attr.h"

namespace CORE {
namespace {

void createIfMissing(const wstr& path) {
    if (GetFileAttributesW(path) != INVALID_FILE_ATTRIBUTES) return;
    LogSecAttr access;
    const UniqueFile created{
        CreateFileW(path, GENERIC_WRITE, 0, access.attr(), CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
}

}  // namespace

int LogFile::open(const wstr& path) {
    close();
    createIfMissing(path);
    return _wsopen_s(&descriptor_, path, _O_BINARY | _O_CREAT | _O_WRONLY | _O_NOINHERIT, _SH_DENYNO, _S_IWRITE);
}

void LogFile::close() {
    if (isOpen()) _close(std::exchange(descriptor_, kClosed));
}

std::optional<uint64_t> LogFile::seekToEnd() const {
    const int64_t size = isOpen() ? _lseeki64(descriptor_, 0, SEEK_END) : -1;
    return size < 0 ? std::nullopt : std::optional<uint64_t>{size};
}

void LogFile::write(const mstr& bytes) const {
    _write(descriptor_, bytes.c_str(), static_cast<unsigned>(bytes.size()));
}

}  // namespace CORE
