// The convention by which a bag reports a failure.
#include <relaymesh/property_bag.h>

namespace CORE {
namespace {

constexpr wchar_t kErrorCode[] = L"ErrorCode";
constexpr wchar_t kErrorText[] = L"ErrorText";
constexpr unsigned long kErrorWithoutCode = 0xFFFFFFFF;

unsigned long storedCode(const PropertyBag& bag) {
    return bag.get(kErrorCode, L"").toUInt(true);
}

wstr storedText(const PropertyBag& bag) {
    return bag.get(kErrorText, L"");
}

}  // namespace

void PropertyBag::setError(unsigned long code, const wchar_t* text) {
    // Copied first, because the text may be one of the items that are about to go.
    wstr message(text);
    message.trim();
    if (message.empty()) message = wstr::errorText(code);

    clear();
    addInt(kErrorCode, static_cast<int>(code));
    if (!message.empty()) addConsume(kErrorText, &message);
}

void PropertyBag::setError(const wchar_t* text) {
    wstr message(text);
    clear();
    addConsume(kErrorText, &message);
}

unsigned long PropertyBag::getError() const {
    if (const unsigned long code = storedCode(*this)) return code;
    return storedText(*this).empty() ? 0 : kErrorWithoutCode;
}

wstr PropertyBag::getErrorText(const wchar_t* fallback) const {
    if (wstr text = storedText(*this); !text.empty()) return text;
    if (const unsigned long code = storedCode(*this)) return wstr::printf(L"ErrorCode %u (0x%x)", code, code);
    return wstr(fallback);
}

wstr PropertyBag::formatError() const {
    wstr text = storedText(*this);
    if (const unsigned long code = storedCode(*this)) {
        if (!text.empty()) text << L" - ";
        text << wstr::printf(L"ErrorCode = %u (0x%p)", code, uintptr_t{code});
    } else if (text.empty()) {
        text = L"Unspecified error";
    }
    return text;
}

}  // namespace CORE
