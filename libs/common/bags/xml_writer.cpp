// Writing a bag's XML form.
#include <relaymesh/property_bag.h>

#include "libs/common/bags/properties.h"
#include "libs/common/bags/xml_tags.h"

namespace CORE {
namespace {

using namespace std::string_view_literals;

enum class Field : bool { name, value };

/// Whether unescaping would resolve the "&" at the start of `text`. The unescaper itself is asked, so that the two
/// cannot disagree.
bool startsReference(std::wstring_view text) {
    const size_t end = text.find_first_of(L";&\0"sv, 1);
    if (end == std::wstring_view::npos || text[end] != L';') return false;
    const wstr candidate = text.substr(0, end + 1);
    return candidate.xmlUnPrepare().length() != candidate.length();
}

class XmlWriter {
public:
    XmlWriter(wstr& out, PropertyBag::xmlOptimizeLevel level) : out_{out}, level_{level} {}

    void writeBag(const Properties& list, bool withRoot) {
        if (list.items.empty()) return;
        if (withRoot) out_ << xml::kRootStart << L'>';
        writeItems(list, 0);
        if (withRoot) out_ << xml::kRootEnd;
    }

private:
    void writeItems(const Properties& list, size_t depth) {
        for (const Ref<Property>& item : list.items) {
            out_ << xml::kItemStart << L" name=\"";
            writeText(item->name, Field::name);
            if (item->isBag()) {
                endTagWithType(xml::kBagType);
                writeItems(*item->bag, deeper(depth));
            } else if (item->isBinary()) {
                endTagWithType(xml::kBinaryType);
                writeBase64(*item);
            } else {
                out_ << L"\">";
                writeText(item->value, Field::value);
            }
            out_ << xml::kItemEnd;
        }
    }

    void endTagWithType(std::wstring_view type) { out_ << L"\" type=\"" << type << L"\">"; }

    void writeBase64(const Property& item) {
        mstr bytes;
        bytes.setBinary(item.bytes().data(), item.bytes().size());
        bytes.addFlags(item.value.queryFlags());
        out_ << bytes.base64Encode()._wstr();
    }

    void writeText(const wstr& text, Field field) {
        if (level_ == PropertyBag::xmlFull) {
            out_ << text.xmlPrepare();
        } else if (level_ == PropertyBag::xmlRawNames && field == Field::name) {
            out_ << text;
        } else {
            writeLightlyEscaped(text.view(), field);
        }
    }

    void writeLightlyEscaped(std::wstring_view text, Field field) {
        size_t written = 0;
        for (size_t at = 0; at < text.size(); ++at) {
            if (const wchar_t* escape = lightEscape(text.substr(at), field)) {
                out_ << text.substr(written, at - written) << escape;
                written = at + 1;
            }
        }
        out_ << text.substr(written);
    }

    /// What stands for the first character of `rest`; null where the parser reads the character itself correctly.
    const wchar_t* lightEscape(std::wstring_view rest, Field field) const {
        switch (rest.front()) {
            case L'\0': return L"&#x000000;";
            case L'<': return level_ != PropertyBag::xmlRawNames || rest.starts_with(xml::kItemEnd) ? L"&lt;" : nullptr;
            case L'&': return startsReference(rest) ? L"&amp;" : nullptr;
            case L'"': return field == Field::name ? L"&quot;" : nullptr;
            default: return nullptr;
        }
    }

    wstr& out_;
    PropertyBag::xmlOptimizeLevel level_;
};

}  // namespace

wstr PropertyBag::flatten(bool withRoot) const {
    wstr text;
    text.reserve(kTextFormReserve);
    XmlWriter{text, xmlFull}.writeBag(*list_, withRoot);
    return text;
}

void PropertyBag::flatten(wstr& out, xmlOptimizeLevel level) const {
    XmlWriter{out, level}.writeBag(*list_, true);
}

}  // namespace CORE
