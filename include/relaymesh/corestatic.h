/// The teardown flag, which turns every lock and wait of the runtime classes into a no-op once the process is
/// on its way out. By then Windows has killed the other threads, possibly with locks held.
///
/// Layer: common
/// Ownership and threading: the flag is set once, never cleared, and may be read from any thread.
#pragma once

#include <relaymesh/api.h>

#include <atomic>

namespace CORE {

RMX_API extern std::atomic<bool> corestatic_deconstructed;

[[nodiscard]] inline bool tearingDown() noexcept {
    return corestatic_deconstructed.load(std::memory_order_relaxed);
}

/// Base of the process-wide singletons: the destruction of any of them sets the teardown flag.
class RMX_API corestatic {
public:
    corestatic() = default;
    corestatic(const corestatic&) = delete;
    corestatic& operator=(const corestatic&) = delete;
    virtual ~corestatic();
};

}  // namespace CORE
