// The JSON form: a plain formatter, and a scanner that knows only double quotes and braces.
#include <relaymesh/property_bag.h>

#include <optional>
#include <utility>

#include "libs/common/bags/properties.h"

namespace CORE {
namespace {

constexpr size_t kNowhere = std::wstring_view::npos;
constexpr wchar_t kQuote = L'"';
constexpr std::wstring_view kBinaryWord = L"BINARY";

void writeJson(wstr& out, const Properties& list, size_t depth) {
    out << L'{';
    const wchar_t* separator = L" ";
    for (const Ref<Property>& item : list.items) {
        out << std::exchange(separator, L", ") << kQuote << item->name.c_str() << kQuote << L':';
        if (item->isBinary()) {
            out << L' ' << kBinaryWord;
        } else if (item->isBag()) {
            writeJson(out << L' ', *item->bag, deeper(depth));
        } else {
            out << kQuote << item->value.c_str() << kQuote;
        }
    }
    out << L" }";
}

/// The text between the quote at `open` and the next one.
std::optional<std::wstring_view> quotedAt(std::wstring_view text, size_t open) {
    const size_t close = text.find(kQuote, open + 1);
    if (close == kNowhere) return std::nullopt;
    return text.substr(open + 1, close - open - 1);
}

/// The text from the brace at `open` through the one that closes it.
std::optional<std::wstring_view> bracedAt(std::wstring_view text, size_t open) {
    size_t level = 0;
    for (size_t at = open; at < text.size(); ++at) {
        if (text[at] == L'{') ++level;
        if (text[at] == L'}' && --level == 0) return text.substr(open, at - open + 1);
    }
    return std::nullopt;
}

/// The quote or brace that opens the value behind a name. The first character is the colon's place, and never a quote.
/// A binary item has no value of its own, so the next item's name is taken for it: the form cannot carry binary items.
/// A brace with no quote after it opens a sub-bag all the same, because the writer ends a bag with an empty one so.
size_t findValue(std::wstring_view afterName) {
    return afterName.find_first_of(L"\"{", afterName.starts_with(kQuote) ? 1 : 0);
}

bool readJson(Properties& list, std::wstring_view rest, size_t depth) {
    if (depth > PropertyBag::kMaxDepth) return false;

    // The first character of `rest` is passed over: it is the opening brace, a closing quote, or what follows a
    // sub-bag.
    for (size_t nameStart = 0; (nameStart = rest.find(kQuote, 1)) != kNowhere;) {
        const auto name = quotedAt(rest, nameStart);
        if (!name) return false;
        rest.remove_prefix(nameStart + name->size() + 2);

        const size_t valueStart = findValue(rest);
        if (valueStart == kNowhere) return false;
        if (rest[valueStart] == kQuote) {
            const auto value = quotedAt(rest, valueStart);
            if (!value) return false;
            list.append(wstr(*name), wstr(*value));
            rest.remove_prefix(valueStart + value->size() + 1);
        } else {
            const auto body = bracedAt(rest, valueStart);
            auto subBag = makeRef<Properties>();
            if (!body || !readJson(*subBag, *body, depth + 1)) return false;
            list.append(wstr(*name), std::move(subBag));
            rest.remove_prefix(valueStart + body->size());
        }
    }
    return true;
}

}  // namespace

wstr PropertyBag::flattenForJson() const {
    wstr text;
    writeJson(text, *list_, 0);
    return text;
}

bool PropertyBag::loadFromJson(wstr text) {
    clear();
    if (readJson(*list_, text.view(), 0)) return true;
    clear();
    return false;
}

}  // namespace CORE
