/// The position of an XML reader in its text, and the report of the error that stopped it.
#pragma once

#include <relaymesh/corestring.h>

#include <optional>
#include <string_view>

namespace CORE {

/// Never moves beyond the end of the text, where it reads NUL.
class XmlCursor {
public:
    static constexpr wchar_t kTooDeep[] = L"sub bags nested too deeply";

    /// A tolerant cursor ignores the case of tags and can skip blanks; any other does neither.
    XmlCursor(const wchar_t* text, bool tolerant) : text_{TextView<wchar_t>{text}}, tolerant_{tolerant} {}

    static bool isBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }
    static bool sameIgnoringCase(std::wstring_view a, std::wstring_view b);

    [[nodiscard]] bool tolerant() const { return tolerant_; }
    [[nodiscard]] size_t position() const { return position_; }
    [[nodiscard]] bool atEnd() const { return position_ == text_.size(); }
    [[nodiscard]] wchar_t peek() const { return atEnd() ? L'\0' : text_[position_]; }

    /// The text from `start` up to the cursor.
    [[nodiscard]] std::wstring_view since(size_t start) const { return text_.substr(start, position_ - start); }

    /// Compares as tags are compared.
    [[nodiscard]] bool same(std::wstring_view a, std::wstring_view b) const {
        return tolerant_ ? sameIgnoringCase(a, b) : a == b;
    }
    [[nodiscard]] bool at(std::wstring_view tag) const { return same(text_.substr(position_, tag.size()), tag); }

    /// Whether the cursor stands at the ">" or "/>" that ends a tag.
    [[nodiscard]] bool atTagEnd() const { return peek() == L'>' || at(L"/>"); }

    void advance(size_t count = 1) { position_ = std::min(position_ + count, text_.size()); }

    /// Steps over `tag` if it is next.
    bool skip(std::wstring_view tag);

    /// Steps over blanks, comments and processing instructions, counting lines.
    void skipBlanks();

    /// The text before the next `tag`, with the cursor behind that tag. Without one, the cursor stays.
    std::optional<std::wstring_view> takeUntil(std::wstring_view tag);

    /// The two halves of an attribute: the text before its "=", and the quoted value behind it. Nothing after a
    /// failure.
    std::optional<std::wstring_view> takeAttributeName();
    std::optional<std::wstring_view> takeAttributeValue();

    /// Records an error at the cursor, or at `place`. Always false, for the reader to return.
    bool fail(const wchar_t* error) { return fail(error, position_); }
    bool fail(const wchar_t* error, size_t place);

    /// Records an error that has no place in its line.
    bool failInLine(const wchar_t* error) { return fail(error, lineStart_); }

    void logFailure() const;

private:
    /// Steps over `open`, if it is next, and on to behind `close` or to the end of the text.
    bool skipSection(std::wstring_view open, std::wstring_view close);
    void advanceCountingLines(size_t end);

    std::wstring_view text_;
    bool tolerant_;
    size_t position_ = 0;
    size_t lineStart_ = 0;
    unsigned line_ = 1;
    unsigned column_ = 1;
    const wchar_t* error_ = L"";
};

/// The text with its entities and character references resolved.
wstr unescapeXml(std::wstring_view text);

}  // namespace CORE
