// The log starts once in a process, so most tests steer a child that does the logging.
#pragma once

#include <relaymesh/log.h>

#include <string>
#include <vector>

#include "tests/support/child_process.h"

namespace support {

/// Runs the commands of logger_process.cpp: a word, and perhaps a blank and an argument.
class LoggerProcess : public ChildProcess {
public:
    explicit LoggerProcess(const std::vector<std::string>& commands = {}, const std::wstring& fileName = {});

    /// Returns the command's answer, once all that it has logged has been written.
    std::string run(const std::string& command);

    void log(CORE::SysMessageType level, const std::string& text) { run(std::to_string(level) + ' ' + text); }

    /// Waits until the command gives this answer.
    [[nodiscard]] bool comesToAnswer(const std::string& command, const std::string& answer);

    /// Lets the process return from `main`.
    void finish();
};

}  // namespace support
