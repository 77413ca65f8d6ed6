#include "libs/common/strings/collation.h"

#include "libs/common/strings/characters.h"

#include <algorithm>
#include <atomic>

namespace CORE::strings {
namespace {

template <class T>
int askSystem(std::basic_string_view<T> a, std::basic_string_view<T> b, bool caseSensitive) noexcept {
    // An empty view may hold a null pointer, which the system refuses.
    const auto start = [](std::basic_string_view<T> text) {
        return text.empty() ? detail::kEmptyText<T> : text.data();
    };
    const auto compareString = forWidth<T>(CompareStringA, CompareStringW);
    return compareString(LOCALE_USER_DEFAULT, caseSensitive ? 0 : NORM_IGNORECASE, start(a), static_cast<int>(a.size()),
                         start(b), static_cast<int>(b.size())) -
           CSTR_EQUAL;
}

/// Some locales sort a pair of ASCII letters as one letter ("ch" in Czech, "cs" in Hungarian). Such a pair gives itself
/// away by not being that letter in its mixed spelling, "cH".
bool localeJoinsLetters() noexcept {
    for (wchar_t first = L'a'; first <= L'z'; ++first) {
        for (wchar_t second = L'a'; second <= L'z'; ++second) {
            const wchar_t lower[] = {first, second};
            const wchar_t mixed[] = {first, static_cast<wchar_t>(second - L'a' + L'A')};
            if (askSystem<wchar_t>({lower, 2}, {mixed, 2}, false) != 0) return true;
        }
    }
    return false;
}

enum class AsciiRules { unknown, letterByLetter, joined };
constinit std::atomic<AsciiRules> g_asciiRules{AsciiRules::unknown};

/// Whether two texts of printable ASCII are equal exactly when their characters are. Asked once; threads that race to
/// it get the same answer.
bool asciiGoesLetterByLetter() noexcept {
    AsciiRules rules = g_asciiRules.load(std::memory_order_relaxed);
    if (rules == AsciiRules::unknown) {
        rules = localeJoinsLetters() ? AsciiRules::joined : AsciiRules::letterByLetter;
        g_asciiRules.store(rules, std::memory_order_relaxed);
    }
    return rules == AsciiRules::letterByLetter;
}

template <class T>
bool isPrintableAscii(std::basic_string_view<T> text) noexcept {
    return std::ranges::all_of(text, [](T c) { return isPrintable(c); });
}

}  // namespace

template <class T>
int collate(std::basic_string_view<T> a, std::basic_string_view<T> b, bool caseSensitive) noexcept {
    return a == b ? 0 : askSystem(a, b, caseSensitive);
}

template <class T>
bool collatesEqual(std::basic_string_view<T> a, std::basic_string_view<T> b, bool caseSensitive) noexcept {
    if (a == b) return true;
    if (isPrintableAscii(a) && isPrintableAscii(b) && asciiGoesLetterByLetter()) {
        return !caseSensitive && std::ranges::equal(a, b, [](T x, T y) { return lowerCase(x) == lowerCase(y); });
    }
    return askSystem(a, b, caseSensitive) == 0;
}

template int collate(std::string_view, std::string_view, bool) noexcept;
template int collate(std::wstring_view, std::wstring_view, bool) noexcept;
template bool collatesEqual(std::string_view, std::string_view, bool) noexcept;
template bool collatesEqual(std::wstring_view, std::wstring_view, bool) noexcept;

}  // namespace CORE::strings
