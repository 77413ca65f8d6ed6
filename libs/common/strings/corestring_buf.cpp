#include <relaymesh/corestring_parts.h>

#include "libs/common/strings/failures.h"

#include <cstring>

namespace CORE {

void _corestringBuf::clear(unsigned long charSize) {
    if (byteLength & kBinaryMark) byteLength = static_cast<uint32_t>(length * charSize);
    // The head is checked first: only then can `capacity` be trusted to lead to the tail.
    if (headGuard != kHeadGuard || flagsGuard != kFlagsGuard || byteLength != length * charSize) {
        throwStringCorruption();
    }

    auto* const text = reinterpret_cast<std::byte*>(this + 1);
    const size_t textBytes = (capacity + 1) * charSize;
    if (std::memcmp(text + textBytes, &kTailGuard, sizeof kTailGuard) != 0) throwStringCorruption();

    // The whole capacity, since the text may have been longer before it was flagged.
    if (flags & kWipeFlag) SecureZeroMemory(text, textBytes);
    std::memset(text + textBytes, 0, sizeof kTailGuard);
    *this = {};
}

}  // namespace CORE
