/// The system's collation, and the cases in which its answer is known without asking.
#pragma once

#include <string_view>

namespace CORE::strings {

/// -1, 0 or 1 in the order of the user's locale; -2 if the system fails.
template <class T>
int collate(std::basic_string_view<T> a, std::basic_string_view<T> b, bool caseSensitive) noexcept;

/// Whether `collate` would give 0.
template <class T>
bool collatesEqual(std::basic_string_view<T> a, std::basic_string_view<T> b, bool caseSensitive) noexcept;

}  // namespace CORE::strings
