// What this process logs, for a test to look at.
//
//     support::LogCapture log;
//     channel->abort();
//     EXPECT_TRUE(log.has(L"Channel aborted", CORE::kWarn));     // logged by now
//     EXPECT_TRUE(log.waitFor(L"Reconnected"));                  // logged sooner or later, by another thread
//
// Set RMX_SHOW_LOG=1 to see the captured lines on standard error.
#pragma once

#include <relaymesh/log.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/deadline.h"

namespace support {

struct LogLine {
    CORE::SysMessageType level;
    std::wstring thread;
    std::wstring module;
    std::wstring text;   ///< The message alone.
    std::wstring whole;  ///< With its prefix and its line end.
};

/// While it lives it is the log's external queue: messages of every level are produced, and go nowhere else. There is
/// one at a time. Each question first waits for the lines that are still on their way from calls that have returned.
class LogCapture {
public:
    using Level = std::optional<CORE::SysMessageType>;

    LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();

    /// The lines whose message contains `text`, in order; only those of `level` if one is given.
    [[nodiscard]] std::vector<LogLine> lines(std::wstring_view text = {}, Level level = {}) const;
    [[nodiscard]] size_t count(std::wstring_view text, Level level = {}) const { return lines(text, level).size(); }
    [[nodiscard]] bool has(std::wstring_view text, Level level = {}) const { return count(text, level) != 0; }

    /// Waits until there is such a line. False at the deadline.
    [[nodiscard]] bool waitFor(std::wstring_view text, Level level = {}, DWORD ms = kDeadlineMs) const;

    /// Forgets the lines so far.
    void clear();

    /// All lines, for the message of a failed expectation.
    [[nodiscard]] std::string dump() const;
};

}  // namespace support
