// Reading an ordinary XML document, whose element names become item names.
#include <relaymesh/property_bag.h>

#include <utility>

#include "libs/common/bags/properties.h"
#include "libs/common/bags/xml_cursor.h"

namespace CORE {
namespace {

constexpr std::wstring_view kClosingTag = L"</";
constexpr wchar_t kUnexpectedEnd[] = L"Unexpected eof";

/// Every `read` returns false once the cursor holds an error. The root is at depth 0.
class SimpleXmlReader {
public:
    explicit SimpleXmlReader(XmlCursor& in) : in_{in} {}

    bool readDocument(Properties& list) {
        in_.skipBlanks();
        if (in_.atEnd()) return true;
        Element root;
        return readElement(root, list, 0) && (in_.atEnd() || in_.fail(L"expected eof"));
    }

private:
    struct Element {
        std::wstring_view tag;
        std::wstring_view nameAttribute;
        std::wstring_view text;
        bool hasMarkup = false;  ///< Its content holds a "<", so it is no text element.
    };

    /// Reads elements up to their parent's closing tag.
    bool readChildren(Properties& list, size_t depth) {
        do {
            Element child;
            if (!readElement(child, list, depth)) return false;
            if (child.hasMarkup) continue;
            list.append(unescapeXml(child.nameAttribute.empty() ? child.tag : child.nameAttribute),
                        unescapeXml(child.text));
        } while (!in_.at(kClosingTag));
        return true;
    }

    /// Child elements are added to `list` on the way; a text is left in `element`.
    bool readElement(Element& element, Properties& list, size_t depth) {
        if (!in_.skip(L"<")) return in_.fail(L"expected '<'", in_.position() + 1);
        if (!readTagName(element) || !readAttributes(element)) return false;
        if (!in_.skip(L"/>")) {
            in_.advance();
            if (!readContent(element, list, depth) || !readClosingTag(element)) return false;
        }
        in_.skipBlanks();
        return true;
    }

    bool readTagName(Element& element) {
        const size_t start = in_.position();
        for (; !XmlCursor::isBlank(in_.peek()) && !in_.atTagEnd(); in_.advance()) {
            if (in_.atEnd()) return in_.fail(kUnexpectedEnd);
            if (in_.peek() == L'<') return in_.fail(L"'<' not allowed in name");
        }
        element.tag = in_.since(start);
        return !element.tag.empty() || in_.fail(kUnexpectedEnd);
    }

    bool readAttributes(Element& element) {
        for (in_.skipBlanks(); !in_.atTagEnd(); in_.skipBlanks()) {
            const auto name = in_.takeAttributeName();
            const auto value = name ? in_.takeAttributeValue() : std::nullopt;
            if (!value) return false;
            if (in_.same(*name, L"name") && !value->empty()) element.nameAttribute = *value;
        }
        return true;
    }

    bool readContent(Element& element, Properties& list, size_t depth) {
        const size_t start = in_.position();
        while (in_.peek() != L'<' || !in_.at(kClosingTag)) {
            if (in_.atEnd()) return in_.fail(kUnexpectedEnd);
            if (in_.peek() == L'>') return in_.fail(L"'>' not allowed in value");
            if (in_.peek() != L'<') {
                in_.advance();
                continue;
            }
            element.hasMarkup = true;
            in_.skipBlanks();
            if (in_.peek() == L'<' && !in_.at(kClosingTag) && !readNested(element, list, depth)) return false;
        }
        element.text = in_.since(start);
        return true;
    }

    bool readNested(const Element& parent, Properties& list, size_t depth) {
        if (depth == 0) return readChildren(list, 1);
        if (depth > PropertyBag::kMaxDepth) return in_.fail(XmlCursor::kTooDeep);

        auto subBag = makeRef<Properties>();
        if (!readChildren(*subBag, depth + 1)) return false;
        list.append(wstr(parent.tag), std::move(subBag));
        return true;
    }

    bool readClosingTag(const Element& element) {
        const size_t start = in_.position();
        return (in_.skip(kClosingTag) && in_.skip(element.tag) && in_.skip(L">")) ||
               in_.fail(L"Unexpected '</'", start);
    }

    XmlCursor& in_;
};

bool loadFromSimpleXml(Properties& list, XmlCursor& in) {
    try {
        return SimpleXmlReader{in}.readDocument(list);
    } catch (...) {
        return in.failInLine(L"loadFromSimpleXml EXCEPTION");
    }
}

}  // namespace

bool PropertyBag::addFromXml(const wchar_t* xml, bool quiet) {
    XmlCursor in{xml, true};
    if (loadFromSimpleXml(*list_, in)) return true;
    if (!quiet) in.logFailure();
    clear();
    return false;
}

}  // namespace CORE
