// The public object: who owns the program and the text, and what can be read of a match.
#include <relaymesh/corestrvec.h>
#include <relaymesh/regexp.h>

#include <algorithm>
#include <new>

#include "libs/common/regexp/regexp_program.h"

namespace CORE {
namespace {

constexpr int kNoMatch = -1;

int countGroups(const regexpProgram::Groups& groups) {
    return static_cast<int>(std::ranges::find_if_not(groups, &regexpProgram::Group::tookPart) - groups.begin()) - 1;
}

/// Hands `emit` the pieces of the expanded replacement, in order.
template <typename GroupText, typename Emit>
void expand(const wchar_t* replacement, const GroupText& groupText, const Emit& emit) {
    for (const wchar_t* at = replacement; *at; ++at) {
        const wchar_t escaped = *at == L'\\' ? at[1] : L'\0';
        if (*at == L'&') {
            emit(groupText(0));
        } else if (escaped >= L'0' && escaped <= L'9') {
            emit(groupText(*++at - L'0'));
        } else {
            if (escaped == L'\\' || escaped == L'&') ++at;
            emit(std::wstring_view{at, 1});
        }
    }
}

}  // namespace

Regexp::Regexp() = default;
Regexp::Regexp(const Regexp& other) = default;
Regexp& Regexp::operator=(const Regexp& other) = default;
Regexp::~Regexp() = default;

Regexp::Regexp(const wchar_t* pattern, int ignoreCase) {
    try {
        program_ = std::make_shared<regexpProgram>();
        compilePattern(*program_, pattern, ignoreCase != 0);
    } catch (const std::bad_alloc&) {
        program_.reset();
    }
}

bool Regexp::CompiledOK() const {
    return program_ && program_->compiled();
}

wstr Regexp::GetErrorString() const {
    return program_ ? program_->error : error_;
}

void Regexp::ClearErrorString() const {
    error_.clear();
    if (program_) program_->error.clear();
}

void Regexp::ClearString() {
    text_.clear();
}

bool Regexp::beginOperation() const {
    ClearErrorString();
    if (!program_) error_ = CRegErrorHandler::textOf(RegexpError::noProgram);
    return program_ != nullptr;
}

bool Regexp::Match(wstr text) {
    text_.swap(text);
    if (!beginOperation()) return false;
    if (program_.use_count() > 1) program_ = std::make_shared<regexpProgram>(*program_);

    program_->borrowedText = nullptr;
    const bool matched = searchText(*program_, text_.c_str());
    program_->groupCount = countGroups(program_->groups);
    return matched;
}

int Regexp::MatchFast(const wchar_t* text) {
    if (!program_) return kNoMatch;
    program_->borrowedText = text;
    if (!searchText(*program_, text)) return kNoMatch;
    program_->groupCount = countGroups(program_->groups);
    return program_->groupCount;
}

bool Regexp::MatchRegexpStrings(Regexp& regexp, const wstr& text) {
    // A line that could not be searched to its end makes "no line matched" untrue; its reason stays to be read.
    wstr unfinished;
    for (wstr& line : text.split(L'\n')) {
        if (regexp.Match(line.trim(L"\r"))) return true;
        if (unfinished.empty()) unfinished = regexp.GetErrorString();
    }
    if (regexp.program_ && !unfinished.empty()) regexp.program_->error = unfinished;
    return false;
}

int Regexp::SubStrings() const {
    return beginOperation() ? program_->groupCount : kNoMatch;
}

const wchar_t* Regexp::subject() const {
    return program_->borrowedText ? program_->borrowedText : text_.c_str();
}

std::wstring_view Regexp::groupText(unsigned int group) const {
    const regexpProgram::Group& found = program_->groups[std::min(group, regexpProgram::kGroups - 1)];
    const bool textIsGone = !program_->borrowedText && found.end > text_.length();
    if (!found.tookPart() || textIsGone) return {};
    return {subject() + found.start, found.end - found.start};
}

size_t Regexp::SubStart(unsigned int group) const {
    const wchar_t* start = beginOperation() ? groupText(group).data() : nullptr;
    return start ? static_cast<size_t>(start - subject()) : wstr::npos;
}

size_t Regexp::SubLength(unsigned int group) const {
    return beginOperation() ? groupText(group).size() : wstr::npos;
}

wstr Regexp::operator[](unsigned int group) const {
    return beginOperation() ? wstr(groupText(group)) : wstr{};
}

wstr Regexp::GetReplaceString(const wchar_t* replacement) const {
    const auto refuse = [this](RegexpError error) {
        program_->fail(error);
        return wstr{};
    };
    if (!beginOperation()) return {};
    if (!replacement) return refuse(RegexpError::nullReplacement);
    if (!program_->compiled()) return refuse(RegexpError::damagedProgram);

    const auto textOf = [this](unsigned int group) { return groupText(group); };
    size_t length = 0;
    expand(replacement, textOf, [&](std::wstring_view piece) { length += piece.size(); });

    wstr result;
    if (length == 0) return result;
    result.setSize(length);
    wchar_t* end = result.data();
    expand(replacement, textOf, [&](std::wstring_view piece) { end = std::ranges::copy(piece, end).out; });

    // No match holds a NUL, so a borrowed text has been changed since.
    if (result.strlen() != length) return refuse(RegexpError::damagedMatch);
    return result;
}

}  // namespace CORE
