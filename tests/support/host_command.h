// Running a program of the machine below Wine, such as openssl, as an independent judge.
#pragma once

#include <string>

#include "tests/support/deadline.h"

namespace support {

struct HostResult {
    int exitCode;        ///< -1 when the command did not end in time
    std::string output;  ///< standard output and standard error
};

/// Runs a command line of the machine's shell in `folder` (a Windows path) and waits for it.
HostResult runOnHost(const std::wstring& folder, const std::string& command, DWORD ms = kDeadlineMs);

}  // namespace support
