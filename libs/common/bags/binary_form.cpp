// The binary form, in which bags travel and are stored. Stored blobs depend on every byte of it.
#include <relaymesh/coreexception.h>
#include <relaymesh/corelogger.h>
#include <relaymesh/property_bag.h>

#include <array>
#include <climits>
#include <cstring>

#include "libs/common/bags/properties.h"
#include "libs/common/bytes.h"

namespace CORE {
namespace {

static_assert(sizeof(propSizeEntry) == 6 && alignof(propSizeEntry) == 1);

constexpr uint32_t kBinaryMark = 0x80000000;
constexpr uint32_t kBagMark = 0xFFFFFFFF;

constexpr size_t kMaxNameLength = UINT16_MAX;
constexpr size_t kMaxTextLength = kBinaryMark - 1;
constexpr size_t kMaxBinaryBytes = kBagMark - kBinaryMark - 1;  // one more would read as the bag mark

/// A propSizeEntry in the machine's byte order.
struct Entry {
    uint16_t nameLength;
    uint32_t valueWord;

    static Entry read(ByteReader& in) { return {in.bigEndian<uint16_t>(), in.bigEndian<uint32_t>()}; }

    [[nodiscard]] bool opensBag() const { return valueWord == kBagMark && nameLength != 0; }
    [[nodiscard]] bool closesBag() const { return valueWord == kBagMark && nameLength == 0; }
    [[nodiscard]] bool isText() const { return valueWord < kBinaryMark; }

    /// What the entry takes from the text area and from the byte area, in bytes.
    [[nodiscard]] uint64_t nameBytes() const { return uint64_t{nameLength} * sizeof(wchar_t); }
    [[nodiscard]] uint64_t textBytes() const { return isText() ? uint64_t{valueWord} * sizeof(wchar_t) : 0; }
    [[nodiscard]] uint64_t binaryBytes() const {
        return isText() || valueWord == kBagMark ? 0 : valueWord - kBinaryMark;
    }
};

void require(bool fits, const wchar_t* complaint) {
    if (!fits) throw coreException(complaint);
}

struct Sizes {
    uint64_t entries = 0;
    uint64_t textChars = 0;
    uint64_t binaryBytes = 0;

    void add(const Properties& list, size_t depth) {
        for (const Ref<Property>& item : list.items) {
            add(*item, depth);
            require(std::max({entries, textChars, binaryBytes}) <= ULONG_MAX,
                    L"PropertyBag: bag is too large for the binary form");
        }
    }

    void add(const Property& item, size_t depth) {
        require(item.name.length() <= kMaxNameLength, L"PropertyBag: name is too long for the binary form");
        ++entries;
        textChars += item.name.length();

        if (item.isBag()) {
            require(!item.name.empty(), L"PropertyBag: a sub bag needs a name in the binary form");
            ++entries;
            add(*item.bag, deeper(depth));
            return;
        }
        const size_t size = item.isBinary() ? item.bytes().size() : item.value.length();
        require(size <= (item.isBinary() ? kMaxBinaryBytes : kMaxTextLength),
                L"PropertyBag: value is too long for the binary form");
        (item.isBinary() ? binaryBytes : textChars) += size;
    }
};

/// Three cursors, into areas that were sized for this very bag.
class Writer {
public:
    Writer(propSizeEntry* entries, uint8_t* bytes, void* text)
        : entries_{entries}, bytes_{bytes}, text_{static_cast<uint8_t*>(text)} {}

    void write(const Properties& list, size_t depth) {
        for (const Ref<Property>& item : list.items) write(*item, depth);
    }

private:
    void write(const Property& item, size_t depth) {
        putText(item.name);
        if (item.isBag()) {
            putEntry(item.name.length(), kBagMark);
            write(*item.bag, deeper(depth));
            putEntry(0, kBagMark);
        } else if (item.isBinary()) {
            putEntry(item.name.length(), kBinaryMark + item.bytes().size());
            bytes_ = std::ranges::copy(item.bytes(), bytes_).out;
        } else {
            putEntry(item.name.length(), item.value.length());
            putText(item.value);
        }
    }

    void putEntry(size_t nameLength, size_t valueWord) {
        ByteWriter{entries_->nameLength}.bigEndian(static_cast<uint16_t>(nameLength));
        ByteWriter{entries_->valueWord}.bigEndian(static_cast<uint32_t>(valueWord));
        ++entries_;
    }

    void putText(const wstr& text) {
        text_ = std::ranges::copy(byteView(text.c_str(), text.length() * sizeof(wchar_t)), text_).out;
    }

    propSizeEntry* entries_;
    uint8_t* bytes_;
    uint8_t* text_;
};

/// Copied as bytes, because the text area need not be aligned.
wstr textFrom(ByteView bytes) {
    wstr text;
    if (bytes.empty()) return text;
    text.setSize(bytes.size() / sizeof(wchar_t));
    std::memcpy(text.data(), bytes.data(), bytes.size());
    return text;
}

bool refuse(const wchar_t* reason) {
    corelogger::error(reason);
    return false;
}

}  // namespace

unsigned long PropertyBag::flattenSizing(unsigned long& textChars, unsigned long& binaryBytes) const {
    textChars = binaryBytes = 0;
    Sizes sizes;
    sizes.add(*list_, 0);
    textChars = static_cast<unsigned long>(sizes.textChars);
    binaryBytes = static_cast<unsigned long>(sizes.binaryBytes);
    return static_cast<unsigned long>(sizes.entries);
}

void PropertyBag::flatten(propSizeEntry* entries, unsigned char* bytes, wchar_t* text) const {
    Writer{entries, bytes, text}.write(*list_, 0);
}

bool PropertyBag::load(ByteView entries, ByteView bytes, ByteView text) {
    ByteReader entryArea{entries};
    ByteReader byteArea{bytes};
    ByteReader textArea{text};

    // The bag itself and the sub-bags that are open in it.
    std::array<Properties*, kMaxDepth + 1> open;
    size_t depth = 0;
    open[0] = list_;

    while (!entryArea.atEnd()) {
        const Entry entry = Entry::read(entryArea);
        const ByteView name = textArea.take(entry.nameBytes());
        const ByteView value = entry.isText() ? textArea.take(entry.textBytes()) : byteArea.take(entry.binaryBytes());
        if (entryArea.failed() || textArea.failed() || byteArea.failed()) {
            return refuse(L"Message invalid, item exceeds its area");
        }

        Properties& current = *open[depth];
        if (entry.closesBag()) {
            if (depth == 0) return refuse(L"Message invalid, subbag end when no subbag");
            --depth;
        } else if (entry.opensBag()) {
            if (depth == kMaxDepth) return refuse(L"Message invalid, subbags nested too deeply");
            current.append(textFrom(name), makeRef<Properties>());
            open[++depth] = current.items.back()->bag.get();
        } else {
            current.append(textFrom(name), entry.isText() ? textFrom(value) : binaryValue(value.data(), value.size()));
        }
    }
    return depth == 0 || refuse(L"Message invalid, end when subbags");
}

bool PropertyBag::load(unsigned long count, const propSizeEntry* entries, const unsigned char* bytes,
                       const wchar_t* text) {
    const ByteView entryArea = byteView(entries, size_t{count} * sizeof(propSizeEntry));
    size_t byteCount = 0;
    size_t textBytes = 0;
    for (ByteReader in{entryArea}; !in.atEnd();) {
        const Entry entry = Entry::read(in);
        byteCount += entry.binaryBytes();
        textBytes += entry.nameBytes() + entry.textBytes();
    }
    return load(entryArea, byteView(bytes, byteCount), byteView(text, textBytes));
}

}  // namespace CORE
