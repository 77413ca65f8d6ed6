// What the bag tests share: a short notation for bags, the three areas of the binary form, and the lines logged.
#pragma once

#include <gmock/gmock.h>
#include <relaymesh/coreexception.h>
#include <relaymesh/corelogger.h>
#include <relaymesh/property_bag.h>

#include <string>
#include <utility>
#include <vector>

#include "libs/common/bytes.h"
#include "tests/support/files.h"
#include "tests/support/nested_bag.h"

namespace CORE::test {

using namespace std::string_literals;
using namespace std::string_view_literals;

constexpr size_t kTooDeep = PropertyBag::kMaxDepth + 1;

inline std::string utf8(const wstr& text) {
    return support::narrow(text.view());
}

/// Such as "a=1 b=#010203 c={d=x}".
inline std::string show(const PropertyBag& bag) {
    std::string text;
    for (size_t i = 0; i < bag.size(); ++i) {
        text += (i == 0 ? "" : " ") + utf8(bag.getName(i)) + "=";
        if (bag.isBag(i)) {
            text += "{" + show(bag.getBag(i)) + "}";
        } else if (bag.isBinary(i)) {
            const wstr value = bag.get(i);
            text += "#";
            for (const uint8_t byte : byteView(value.c_str(), value.sizeBinary())) {
                text += {"0123456789abcdef"[byte >> 4], "0123456789abcdef"[byte & 15]};
            }
        } else {
            text += utf8(bag.get(i));
        }
    }
    return text;
}

/// A bag of "name=value" texts.
template <class... Texts>
PropertyBag bagOf(Texts... texts) {
    return PropertyBag{texts..., nullptr};
}

/// a=`a` b=#010203 c={d=`d`}
inline PropertyBag exampleBag(const wchar_t* a, const wchar_t* d) {
    PropertyBag inner;
    inner.add(L"d", d);
    PropertyBag bag;
    bag.add(L"a", a);
    bag.addBinary(L"b", "\1\2\3", 3);
    bag.addBag(L"c", inner, false);
    return bag;
}

/// Repeated names, NULs, markup, binary values of odd length and empty sub-bags.
inline PropertyBag awkwardBag() {
    PropertyBag inner;
    inner.addBinary(L"odd", "\0\xFF\0\x80\0", 5);
    inner.add(L"empty", L"");
    inner.addBag(L"hollow", PropertyBag{}, false);

    PropertyBag bag;
    bag.add(L"same", L"1");
    bag.add(L"SAME", L"\0nul\0\0"sv);
    bag.addBinary(L"same", "\7", 1);
    bag.addBag(L"same", inner, false);
    bag.add(L"a = 'b' <c/>", L" <a href=\"x\">&amp; \u00E9\U0001F600\t\r\n</ITEM>");
    bag.addBag(L"last", PropertyBag{}, false);
    return bag;
}

using support::nestedBag;

struct FlatBag {
    Bytes entries;
    Bytes bytes;
    Bytes text;

    bool loadInto(PropertyBag& bag) const { return bag.load(entries, bytes, text); }
};

inline FlatBag flatten(const PropertyBag& bag) {
    unsigned long chars = 0;
    unsigned long bytes = 0;
    const size_t count = bag.flattenSizing(chars, bytes);
    FlatBag flat{Bytes(count * sizeof(propSizeEntry)), Bytes(bytes), Bytes(chars * sizeof(wchar_t))};
    bag.flatten(reinterpret_cast<propSizeEntry*>(flat.entries.data()), flat.bytes.data(),
                reinterpret_cast<wchar_t*>(flat.text.data()));
    return flat;
}

/// The message of the coreException that `action` throws.
template <class Action>
std::string thrownBy(const Action& action) {
    try {
        (void)action();
    } catch (const coreException& e) {
        return support::narrow(e.message());
    }
    return "nothing thrown";
}

/// Collects what is logged while it lives, as "ERROR text" or "WARN text".
class LoggedLines {
public:
    LoggedLines() : previous_{std::exchange(corelogExternal, record)} { lines_.clear(); }
    LoggedLines(const LoggedLines&) = delete;
    ~LoggedLines() { corelogExternal = previous_; }

    /// The lines since the last call.
    std::string take() { return std::exchange(lines_, {}); }

private:
    static void record(const wchar_t*, corelogger::logLevel level, const wchar_t* format, va_list arguments) {
        if (!lines_.empty()) lines_ += "\n";
        lines_ += level == corelogger::levelError ? "ERROR " : level == corelogger::levelWarning ? "WARN " : "OTHER ";
        lines_ += utf8(wstr::vprintf(format, arguments));
    }

    static inline std::string lines_;
    CoreLogSink previous_;
};

}  // namespace CORE::test
