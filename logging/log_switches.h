/// The flags and hooks that steer the log. They are read without a lock: a change counts from the next message on.
#pragma once

#include <relaymesh/log_control.h>

#include <atomic>
#include <cstdint>

namespace CORE {

/// A threshold that no message reaches.
inline constexpr int32_t kNoLevel = INT32_MAX;

enum class LogPhase : uint8_t {
    Unused,   ///< No message has been logged yet.
    Running,  ///< The first message has loaded the configuration.
    Silent,   ///< Before the library has loaded, after it has unloaded, and when the configuration cannot be loaded.
};

struct LogSwitches {
    // After changing one of these, call `publishWantedLevel`.
    std::atomic<LogPhase> phase = LogPhase::Silent;
    std::atomic<bool> traceEnabled = false;
    std::atomic<bool> debugEnabled = true;  ///< Always set along with `traceEnabled`.
    std::atomic<bool> logEnabled = true;
    std::atomic<bool> eventEnabled = true;
    std::atomic<int32_t> syslogLevel = kNoLevel;
    std::atomic<ExternalLogQueue> externalQueue = nullptr;

    std::atomic<LogTranslator> translator = nullptr;
    std::atomic<uint64_t> diskThreshold = 0;  ///< In bytes.
    std::atomic<bool> writerThread = true;
    std::atomic<bool> console = false;
    std::atomic<bool> syslogAllowed = true;
    std::atomic<bool> logToUserLocation = false;
    std::atomic<bool> closeAfterWrite = false;
    std::atomic<bool> noHeaders = false;
};

extern constinit LogSwitches g_logSwitches;

/// Works out the one number that `isLoggingAtLevel` compares with.
void publishWantedLevel();

void enterLogPhase(LogPhase phase);

}  // namespace CORE
