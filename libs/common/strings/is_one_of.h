#pragma once

#include <relaymesh/corestring.h>

#include <algorithm>
#include <span>

namespace CORE {

/// Whether `name` is among `names`, ignoring case.
[[nodiscard]] inline bool isOneOf(const wstr& name, std::span<const wchar_t* const> names) {
    return std::ranges::any_of(names, [&](const wchar_t* candidate) { return name.equalsi(candidate); });
}

}  // namespace CORE
