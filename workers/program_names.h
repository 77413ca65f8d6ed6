#pragma once

// The product's own programs, whose links to each other get special treatment. Their names compare exactly.

#include <string_view>

namespace CORE {

inline constexpr std::wstring_view kNodeManagerProgram = L"qvnd";
inline constexpr std::wstring_view kSessionManagerProgram = L"qvss";
inline constexpr std::wstring_view kClientProgram = L"qvcl";

/// What old clients call themselves.
inline constexpr std::wstring_view kClientRole = L"client";

}  // namespace CORE
