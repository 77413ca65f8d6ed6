/// Regexp, a small backtracking regular expression over wide text.
///
/// Layer: common
/// Ownership: copies share one compiled program, and with it the last match, until `Match` makes it private. `Match`
/// keeps its own copy of the text; `MatchFast` borrows the caller's.
/// Threading: not synchronised; an object and all its copies are used by one thread at a time.
#pragma once

#include <relaymesh/api.h>
#include <relaymesh/corestring.h>

#include <cstddef>
#include <memory>
#include <string_view>

namespace CORE {

struct regexpProgram;

/// The syntax: `.`, sets `[a-z]` and `[^a-z]`, the anchors `^` and `$`, the word boundaries `\<` and `\>`, the greedy
/// repetitions `*`, `+` and `?`, alternatives with `|`, and up to nine groups in parentheses. A backslash makes any
/// other character literal. A text ends at its first NUL. A search gives up when it would have to remember more than
/// about eight million choices, as a repeated group over a text of millions of characters may, or to take more than
/// 100 million steps (a node matched, a choice gone back to, a character compared or repeated), as a pattern whose
/// choices multiply with the text may: it finds no match and says "regexp search too complex" in `GetErrorString`.
///
/// Failures show in the result and in `GetErrorString`. Every operation but `MatchFast` clears that text first.
class RMX_API Regexp {
public:
    /// An object without a pattern, which matches nothing.
    Regexp();

    /// Compiles the pattern; see `CompiledOK`. `ignoreCase` applies to the ASCII letters outside sets.
    explicit Regexp(const wchar_t* pattern, int ignoreCase = 0);

    Regexp(const Regexp& other);
    Regexp& operator=(const Regexp& other);
    ~Regexp();

    [[nodiscard]] bool CompiledOK() const;
    [[nodiscard]] wstr GetErrorString() const;
    void ClearErrorString() const;

    /// Forgets the text that `Match` stored, and with it the groups of that match.
    void ClearString();

    /// Searches a stored copy of the text.
    bool Match(wstr text);

    /// Searches the text in place and returns the group count, or -1 for no match. The text must stay alive and
    /// unchanged while the groups are read.
    int MatchFast(const wchar_t* text);

    /// True at the first non-empty line of the text that matches. When none does, the error of a line that could not
    /// be searched to its end is kept.
    static bool MatchRegexpStrings(Regexp& regexp, const wstr& text);

    /// How many groups, counted from 1 up to the first that did not, took part in the match; -1 after a failed `Match`.
    int SubStrings() const;

    /// Group 0 is the whole match, and an index above 9 reads group 9. A group that took no part starts at `npos` and
    /// is empty. Without a pattern both numbers are `npos`.
    size_t SubStart(unsigned int group) const;
    size_t SubLength(unsigned int group) const;
    wstr operator[](unsigned int group) const;

    /// The replacement with `&` standing for the whole match and `\0` to `\9` for a group. `\&` and `\\` are literal.
    wstr GetReplaceString(const wchar_t* replacement) const;

private:
    /// Clears the error texts; false, with an error, if there is no program.
    bool beginOperation() const;

    /// The text of the last match.
    const wchar_t* subject() const;

    /// The group's characters inside `subject()`; a null view if it took no part.
    std::wstring_view groupText(unsigned int group) const;

    wstr text_;
    mutable wstr error_;  ///< Used only while there is no program.
    std::shared_ptr<regexpProgram> program_;
};

}  // namespace CORE
