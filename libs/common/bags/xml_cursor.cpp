#include "libs/common/bags/xml_cursor.h"

#include <relaymesh/corelogger.h>

#include <cwchar>

namespace CORE {
namespace {

constexpr unsigned kTabWidth = 4;
constexpr size_t kNowhere = std::wstring_view::npos;

}  // namespace

bool XmlCursor::sameIgnoringCase(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && (a.empty() || _wcsnicmp(a.data(), b.data(), a.size()) == 0);
}

bool XmlCursor::skip(std::wstring_view tag) {
    if (!at(tag)) return false;
    advance(tag.size());
    return true;
}

void XmlCursor::skipBlanks() {
    if (!tolerant_) return;
    do {
        while (isBlank(peek())) advanceCountingLines(position_ + 1);
    } while (skipSection(L"<!--", L"-->") || skipSection(L"<?", L"?>"));
}

bool XmlCursor::skipSection(std::wstring_view open, std::wstring_view close) {
    if (!skip(open)) return false;
    const size_t end = text_.find(close, position_);
    advanceCountingLines(end == kNowhere ? text_.size() : end + close.size());
    return true;
}

void XmlCursor::advanceCountingLines(size_t end) {
    while (position_ < end) {
        if (text_[position_++] != L'\n') continue;
        ++line_;
        lineStart_ = position_;
    }
}

std::optional<std::wstring_view> XmlCursor::takeUntil(std::wstring_view tag) {
    for (size_t at = position_; (at = text_.find(tag.front(), at)) != kNowhere; ++at) {
        if (!same(text_.substr(at, tag.size()), tag)) continue;
        const std::wstring_view before = text_.substr(position_, at - position_);
        position_ = at + tag.size();
        return before;
    }
    return std::nullopt;
}

std::optional<std::wstring_view> XmlCursor::takeAttributeName() {
    const auto name = takeUntil(L"=");
    if (!name) fail(L"expected equal sign after attribute name");
    return name;
}

std::optional<std::wstring_view> XmlCursor::takeAttributeValue() {
    skipBlanks();
    const wchar_t quote = peek();
    if (quote != L'"' && quote != L'\'') {
        fail(L"expected start quote");
        return std::nullopt;
    }
    advance();
    const auto value = takeUntil({&quote, 1});
    if (!value) fail(L"expected ending quote");
    return value;
}

bool XmlCursor::fail(const wchar_t* error, size_t place) {
    error_ = error;
    column_ = 1;
    for (const wchar_t c : text_.substr(0, place).substr(std::min(lineStart_, place))) {
        // A line feed that no skipping has counted: the place lies somewhere in a later line.
        if (c == L'\n') {
            ++line_;
            column_ = 1;
            break;
        }
        column_ += c == L'\t' ? kTabWidth - (column_ - 1) % kTabWidth : 1;
    }
    return false;
}

void XmlCursor::logFailure() const {
    corelogger::warning(L"PropertyBag Parse failed: %s, line=%u, col=%u", error_, line_, column_);
}

wstr unescapeXml(std::wstring_view text) {
    wstr raw = text;
    wstr resolved;
    return raw.xmlUnPrepare(resolved) ? std::move(resolved) : std::move(raw);
}

}  // namespace CORE
