// The text form of a message: the level, the kind, four fields and the bag's XML, with a TAB after all but the last.
// Old peers exchange it, behind an attachment flag and with a terminator; message files hold it bare.
#include <relaymesh/log.h>
#include <relaymesh/message.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace CORE {
namespace {

constexpr wchar_t kLevel = L'1';
constexpr wchar_t kTab = L'\t';
constexpr size_t kKindPosition = 2;
constexpr size_t kFirstFieldPosition = 4;
constexpr size_t kTypicalLength = 2048;

/// In their order in the text.
constexpr std::array kFields{&Message::queue, &Message::id, &Message::correlationId, &Message::hint};

/// Nothing escapes a field, so these would end it, or the whole text, early.
bool breaksField(wchar_t c) {
    return c == kTab || c == L'\0';
}

bool refuseToWrite(const wchar_t* reason) {
    SysMessage(kError, L"Message does not fit the text form: %s", reason);
    return false;
}

bool refuseMissingDelimiter() {
    SysMessage(kError, L"Message invalid, num of delimiters must be least 6");
    return false;
}

}  // namespace

bool Message::WriteText(wstr& out, PropertyBag::xmlOptimizeLevel level) {
    for (const auto field : kFields) {
        if (std::ranges::any_of((this->*field).view(), breaksField))
            return refuseToWrite(L"a field holds a TAB or a NUL");
    }
    const size_t start = out.length();
    try {
        out << kLevel << kTab << static_cast<wchar_t>(L'0' + static_cast<uint32_t>(kind)) << kTab;
        for (const auto field : kFields) out << this->*field << kTab;
        StoreFilterTags();
        bag.flatten(out, level);
        return true;
    } catch (const coreException& e) {
        out.resize(start);
        return refuseToWrite(e.message());
    }
}

wstr Message::FlattenText(unsigned long& bytes) {
    wstr text;
    text.reserve(kTypicalLength);
    WriteText(text, PropertyBag::xmlFull);
    bytes = static_cast<unsigned long>(text.length() * sizeof(wchar_t));
    return text;
}

bool Message::ParseText(const wchar_t* text, PropertyBag::xmlOptimizeLevel level) {
    std::wstring_view rest{text};
    if (!rest.starts_with(kLevel)) {
        SysMessage(kError, L"Message invalid, bad protocol level specified");
        return false;
    }
    if (rest.size() < kFirstFieldPosition) return refuseMissingDelimiter();
    if (!setKindFromWire(static_cast<uint32_t>(rest[kKindPosition] - L'0'))) return false;
    rest.remove_prefix(kFirstFieldPosition);

    for (const auto field : kFields) {
        const size_t end = rest.find(kTab);
        if (end == std::wstring_view::npos) return refuseMissingDelimiter();
        this->*field = rest.substr(0, end);
        rest.remove_prefix(end + 1);
    }
    if (!rest.empty() && !bag.load(rest.data(), false, level)) return false;
    ExtractFilterTags();
    return true;
}

}  // namespace CORE
