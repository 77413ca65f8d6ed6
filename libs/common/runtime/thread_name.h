/// The calling thread's name, for the log.
#pragma once

#include <string_view>

namespace CORE {

/// UTF-8 and terminated; empty when the thread has no name. Takes no lock and allocates nothing. The text is valid
/// until the thread is renamed or ends.
[[nodiscard]] std::string_view currentThreadName() noexcept;

}  // namespace CORE
