#pragma once

#include <relaymesh/corestring.h>

#include <cstdint>
#include <optional>

namespace CORE {

/// One log file, open for writing and shared with everybody.
class LogFile {
public:
    LogFile() = default;
    LogFile(const LogFile&) = delete;
    LogFile& operator=(const LogFile&) = delete;
    ~LogFile() { close(); }

    /// Opens the file; a new one gets the access list of `LogSecAttr`. Returns the C runtime's error number, or 0.
    int open(const wstr& path);
    void close();
    [[nodiscard]] bool isOpen() const { return descriptor_ != kClosed; }

    /// Moves behind whatever any process has written, and returns the size. Nothing if closed, or if the seek fails.
    [[nodiscard]] std::optional<uint64_t> seekToEnd() const;

    /// One write call. Nobody could be told of its failure.
    void write(const mstr& bytes) const;

private:
    static constexpr int kClosed = -1;
    int descriptor_ = kClosed;
};

}  // namespace CORE
