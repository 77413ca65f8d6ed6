/*
 * Receives log messages through a callback, splits each into its parts and keeps it in one state
 * for the whole process, guarded by a mutex. Before the lines are read or cleared, a numbered
 * marker is sent through the same log and awaited, so that what was logged earlier has arrived.
 * Waiting for a future line needs no marker: each arrival wakes the waiter, which searches again.
 */
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <relaymesh/log_control.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "tests/support/files.h"

namespace support {
namespace {

/// A numbered message that the capture sends behind the others, to learn when they have all arrived.
constexpr wchar_t kMarker[] = L"log capture marker ";

struct Captured {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LogLine> lines;
    int markersSent = 0;
    std::vector<int> markersSeen;
};

/// Never destroyed: the writer thread may deliver a last line at any time.
Captured& captured() {
    static auto* state = new Captured;
    return *state;
}

// Needs the form "(1) <main> [net] up\r\n". There the thread starts at 5, the module at 12 and the
// text at 17; each length leaves out the separator that follows, and the text the two characters
// of the line end: 21 - 2 - 17 = 2, "up".
LogLine parse(CORE::SysMessageType level, const std::wstring& whole) {
    const size_t thread = whole.find(L") <") + 3;
    const size_t module = whole.find(L"> [", thread) + 3;
    const size_t text = whole.find(L"] ", module) + 2;
    return {level, whole.substr(thread, module - 3 - thread), whole.substr(module, text - 2 - module),
            whole.substr(text, whole.size() - 2 - text), whole};
}

bool capture(CORE::SysMessageType level, CORE::wstr& whole) {
    static const bool show = std::getenv("RMX_SHOW_LOG") != nullptr;
    LogLine line = parse(level, whole.c_str());
    Captured& state = captured();
    const std::lock_guard lock{state.mutex};
    // Markers are kept apart, so no test sees them among its lines. The array's size counts the
    // terminator, hence the -1 to reach the number.
    if (line.text.starts_with(kMarker)) {
        state.markersSeen.push_back(std::stoi(line.text.substr(std::size(kMarker) - 1)));
    } else {
        if (show) std::fputs(narrow(line.whole).c_str(), stderr);
        state.lines.push_back(std::move(line));
    }
    state.changed.notify_all();
    return false;
}

void catchUp() {
    Captured& state = captured();
    std::unique_lock lock{state.mutex};
    const int marker = ++state.markersSent;
    // `capture` takes the same mutex, so logging with it held could deadlock.
    lock.unlock();
    SysMessage(CORE::kTrace, L"%s%d", kMarker, marker);
    lock.lock();
    // Takes out only the caller's own number; markers of other threads stay for them to find.
    const bool arrived = state.changed.wait_for(lock, std::chrono::milliseconds{kDeadlineMs},
                                                [&] { return std::erase(state.markersSeen, marker) != 0; });
    EXPECT_TRUE(arrived) << "the log does not reach the capture; has another external queue been installed?";
}

bool matches(const LogLine& line, std::wstring_view text, LogCapture::Level level) {
    // Without a level the line's own is compared with itself, so every level matches. An empty
    // text is found in any line.
    return line.level == level.value_or(line.level) && line.text.find(text) != std::wstring::npos;
}

}  // namespace

LogCapture::LogCapture() {
    // The queue must be installed first, because `clear` waits for a marker to come back through
    // it. Clearing then drops what an earlier capture left in the shared state.
    CORE::SysMessageExternalQueue(capture);
    clear();
}

LogCapture::~LogCapture() {
    CORE::SysMessageExternalQueue(nullptr);
}

std::vector<LogLine> LogCapture::lines(std::wstring_view text, Level level) const {
    // Comes before the lock, since `catchUp` locks the same mutex, which is not recursive.
    catchUp();
    const std::lock_guard lock{captured().mutex};
    std::vector<LogLine> found = captured().lines;
    std::erase_if(found, [&](const LogLine& line) { return !matches(line, text, level); });
    return found;
}

bool LogCapture::waitFor(std::wstring_view text, Level level, DWORD ms) const {
    Captured& state = captured();
    std::unique_lock lock{state.mutex};
    return state.changed.wait_for(lock, std::chrono::milliseconds{ms}, [&] {
        return std::ranges::any_of(state.lines, [&](const LogLine& line) { return matches(line, text, level); });
    });
}

void LogCapture::clear() {
    catchUp();
    const std::lock_guard lock{captured().mutex};
    captured().lines.clear();
}

std::string LogCapture::dump() const {
    std::string all;
    for (const LogLine& line : lines()) all += narrow(line.whole);
    return all;
}

}  // namespace support
