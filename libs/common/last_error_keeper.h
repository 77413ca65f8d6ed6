#pragma once

#include <relaymesh/api.h>

namespace CORE {

/// Gives the thread's last error back, at the end of the scope, the value that it had at the start.
class [[nodiscard]] LastErrorKeeper {
public:
    LastErrorKeeper() = default;
    LastErrorKeeper(const LastErrorKeeper&) = delete;
    LastErrorKeeper& operator=(const LastErrorKeeper&) = delete;
    ~LastErrorKeeper() { SetLastError(error_); }

private:
    DWORD error_ = GetLastError();
};

}  // namespace CORE
