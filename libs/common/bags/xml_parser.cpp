// Reading a bag's own XML form.
#include <relaymesh/corelogger.h>
#include <relaymesh/property_bag.h>

#include <utility>

#include "libs/common/bags/properties.h"
#include "libs/common/bags/xml_cursor.h"
#include "libs/common/bags/xml_tags.h"

namespace CORE {
namespace {

/// Every `read` returns false once the cursor holds an error.
class XmlParser {
public:
    XmlParser(const wchar_t* text, PropertyBag::xmlOptimizeLevel level)
        : in_{text, level == PropertyBag::xmlFull}, rawNames_{level == PropertyBag::xmlRawNames} {}

    bool readBag(Properties& list) {
        in_.skipBlanks();
        if (in_.atEnd()) return true;
        if (!in_.skip(xml::kEmptyRoot) && !readRoot(list)) return false;
        in_.skipBlanks();
        return in_.atEnd() || in_.fail(L"un-expected data after property bag");
    }

    void logFailure() const { in_.logFailure(); }

private:
    struct Attributes {
        std::wstring_view name;
        std::wstring_view type;
    };

    bool readRoot(Properties& list) {
        if (!in_.at(xml::kRootStart) || !in_.takeUntil(L">")) return in_.fail(L"expected start of property bag");
        return readItems(list, 0) && (in_.skip(xml::kRootEnd) || in_.fail(L"expected end of property bag"));
    }

    /// Stops at the first thing that is no item.
    bool readItems(Properties& list, size_t depth) {
        for (in_.skipBlanks(); in_.skip(xml::kItemStart); in_.skipBlanks()) {
            if (skipSeparator()) {
                if (!readItem(list, depth)) return false;
            } else if (!in_.skip(L"/>")) {
                return in_.fail(L"expected start of item");
            }
        }
        return true;
    }

    /// What lies between the parts of a tag: any blanks when tolerant, otherwise one space.
    bool skipSeparator() {
        if (!in_.tolerant()) return in_.skip(L" ");
        const bool found = XmlCursor::isBlank(in_.peek());
        in_.skipBlanks();
        return found;
    }

    bool readItem(Properties& list, size_t depth) {
        Attributes attributes;
        while (!in_.atTagEnd()) {
            if (!readAttribute(attributes)) return false;
            skipSeparator();
        }
        if (attributes.name.empty()) return in_.fail(L"name attribute is mandatory");
        wstr name = rawNames_ ? wstr(attributes.name) : unescapeXml(attributes.name);

        const bool binary = XmlCursor::sameIgnoringCase(attributes.type, xml::kBinaryType);
        if (!attributes.type.empty() && !binary) {
            auto subBag = makeRef<Properties>();
            if (!readSubBag(*subBag, depth + 1)) return false;
            list.append(std::move(name), std::move(subBag));
            return true;
        }

        wstr value;
        if (!readValue(value)) return false;
        list.append(std::move(name), binary ? decodeBase64(value) : std::move(value));
        return true;
    }

    bool readAttribute(Attributes& attributes) {
        const size_t start = in_.position();
        auto name = in_.takeAttributeName();
        if (!name) return false;
        name = name->substr(0, name->find_last_not_of(in_.tolerant() ? wstr::kBlanks : L" ") + 1);
        if (name->empty()) return in_.fail(L"empty attribute name");

        const auto value = in_.takeAttributeValue();
        if (!value) return false;
        if (value->empty()) return in_.fail(L"attribute value is mandatory", in_.position() - 1);

        if (in_.same(*name, L"name")) {
            attributes.name = *value;
        } else if (in_.same(*name, L"type")) {
            attributes.type = *value;
        } else {
            return in_.fail(L"unknown attribute name (may be missing equal sign or quote's)", start);
        }
        return true;
    }

    bool readSubBag(Properties& list, size_t depth) {
        if (depth > PropertyBag::kMaxDepth) return in_.fail(XmlCursor::kTooDeep);
        if (in_.skip(L"/>")) return true;
        in_.advance();
        return readItems(list, depth) && (in_.skip(xml::kItemEnd) || in_.fail(L"expected end of sub bag"));
    }

    bool readValue(wstr& value) {
        if (in_.skip(L"/>")) return true;
        in_.advance();
        const auto content = in_.takeUntil(xml::kItemEnd);
        if (!content) return in_.fail(L"expected end of item");
        value = unescapeXml(*content);
        return true;
    }

    static wstr decodeBase64(const wstr& text) {
        const mstr bytes = text._mstr().base64Decode();
        return binaryValue(bytes.c_str(), bytes.length());
    }

    XmlCursor in_;
    bool rawNames_;
};

}  // namespace

bool PropertyBag::load(const wchar_t* xml, bool quiet, xmlOptimizeLevel level) {
    // Kept to the end, because the text may be the value of one of them.
    const Properties::Items previous = std::exchange(list_->items, {});
    try {
        XmlParser parser{xml, level};
        if (parser.readBag(*list_)) return true;
        if (!quiet) parser.logFailure();
        clear();
    } catch (...) {
        if (!quiet) corelogger::warning(L"PropertyBag load failed with EXCEPTION");
    }
    return false;
}

}  // namespace CORE
