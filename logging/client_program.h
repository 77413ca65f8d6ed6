#pragma once

#include "logging/log_lifecycle.h"

namespace CORE {

/// Whether this is one of the desktop programs, which run without rights on the machine's data folder and so keep
/// their logs and dumps in the user's.
inline bool isClientProgram() {
    const wstr program = moduleBaseName();
    return program.equalsi(L"qvcl") || program.equalsi(L"ostrel-rconsole");
}

}  // namespace CORE
