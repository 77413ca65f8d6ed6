/// Whether the first bytes of a function may be overwritten by a jump that leads elsewhere for good.
///
/// The bytes replaced are never run again, neither here nor elsewhere, so what they do matters not; what matters is
/// that no thread ever goes on inside them. One that stands there now is seen when the threads are suspended; this
/// looks for the others: a return address of a call among them, a branch, jump or call that leads back into them, and a
/// function that ends within them, whose bytes beyond would belong to something else. It reads the instructions that
/// the compilers put at the start of a function and refuses any other.
#pragma once

#include <cstddef>
#include <cstdint>

namespace CORE::heap_front {

/// Null when the first `bytes` bytes at `entry` may be replaced; otherwise why not, in a few words.
[[nodiscard]] const char* whyNotReplaceable(const uint8_t* entry, size_t bytes) noexcept;

}  // namespace CORE::heap_front
