// Every reader of outside data against input that is cut short, changed at random, or nested without end.
#include "tests/common/bags/bag_fixtures.h"
#include "tests/support/mutation.h"

namespace CORE::test {
namespace {

using enum PropertyBag::xmlOptimizeLevel;

std::wstring repeated(std::wstring_view text, size_t count) {
    std::wstring result;
    while (count-- != 0) result += text;
    return result;
}

struct TextReader {
    const char* name;
    bool (*read)(PropertyBag&, const wchar_t*);
    std::wstring sample;
    /// A nested text: `before`, `open` for each level, `leaf`, `close` for each level, `after`.
    std::wstring before, open, leaf, close, after;
    bool logs = true;

    std::wstring nested(size_t levels) const {
        return before + repeated(open, levels) + leaf + repeated(close, levels) + after;
    }
};

template <PropertyBag::xmlOptimizeLevel level>
TextReader xmlReader(const char* name) {
    wstr sample = level == xmlFull ? L"<?xml?>\n<!-- c -->\t" : L"";
    awkwardBag().flatten(sample, level);
    return {name,
            [](PropertyBag& bag, const wchar_t* text) { return bag.load(text, false, level); },
            sample.c_str(),
            L"<PROPERTYBAG>",
            L"<ITEM name='n' type='BAG'>",
            L"<ITEM name='leaf'>1</ITEM>",
            L"</ITEM>",
            L"</PROPERTYBAG>"};
}

std::vector<TextReader> textReaders() {
    return {
        xmlReader<xmlFull>("full XML"),
        xmlReader<xmlRawNames>("XML with raw names"),
        xmlReader<xmlLight>("light XML"),
        {"generic XML", [](PropertyBag& bag, const wchar_t* text) { return bag.addFromXml(text, false); },
         L"<?xml?><r id='1'>\n<a name=\"x\">&lt;&#x41;</a><!-- c --><c>text<d/><e>3</e></c>\t</r>", L"<r>", L"<n>",
         L"<leaf>1</leaf>", L"</n>", L"</r>"},
        {"JSON", [](PropertyBag& bag, const wchar_t* text) { return bag.loadFromJson(text); },
         LR"({ "a":"1", "c": { "d":"x", "e": { } }, "f":"" })", L"{", LR"( "n": {)", LR"( "leaf":"1")", L" }", L" }",
         false},
    };
}

TEST(HostileInput, DamagedTextIsReadOrRefusedWhole) {
    LoggedLines log;
    for (const TextReader& reader : textReaders()) {
        SCOPED_TRACE(reader.name);
        PropertyBag sound;
        ASSERT_TRUE(reader.read(sound, reader.sample.c_str()));
        support::forEachDamagedText(reader.sample, [&](const wchar_t* text) {
            PropertyBag bag;
            const bool accepted = reader.read(bag, text);
            EXPECT_TRUE(accepted || bag.size() == 0) << text;
            EXPECT_EQ(log.take().starts_with("WARN PropertyBag Parse failed: "), !accepted && reader.logs) << text;
        });
    }
}

TEST(HostileInput, TextReadersStopAtTheDepthLimit) {
    LoggedLines log;
    for (const TextReader& reader : textReaders()) {
        for (const size_t levels : {PropertyBag::kMaxDepth, kTooDeep, size_t{100'000}}) {
            SCOPED_TRACE(reader.name + " at "s + std::to_string(levels));
            const std::wstring text = reader.nested(levels);
            support::GuardedBuffer buffer{(text.size() + 1) * sizeof(wchar_t)};
            PropertyBag bag;
            const bool fits = levels < kTooDeep;
            EXPECT_EQ(reader.read(bag, support::placeText(buffer, text)), fits);
            EXPECT_TRUE(bag == (fits ? nestedBag(levels) : PropertyBag{}));
            EXPECT_EQ(log.take().find("sub bags nested too deeply") != std::string::npos, !fits && reader.logs);
        }
    }
}

TEST(HostileInput, TheBinaryReaderStaysInsideEachArea) {
    LoggedLines log;
    const FlatBag sound = flatten(awkwardBag());
    const support::GuardedBuffer entries{sound.entries};
    const support::GuardedBuffer bytes{sound.bytes};
    const support::GuardedBuffer text{sound.text};

    support::forEachTruncation(
        sound.bytes, [&](ByteView cut) { EXPECT_FALSE(PropertyBag{}.load(entries.bytes(), cut, text.bytes())); });
    support::forEachTruncation(
        sound.text, [&](ByteView cut) { EXPECT_FALSE(PropertyBag{}.load(entries.bytes(), bytes.bytes(), cut)); });
    support::forEachDamagedCopy(sound.entries, [&](ByteView damaged) {
        log.take();
        PropertyBag bag;
        if (bag.load(damaged, bytes.bytes(), text.bytes())) {
            EXPECT_EQ(flatten(bag).entries.size(), damaged.size());
        } else {
            EXPECT_THAT(log.take(), testing::StartsWith("ERROR Message invalid, "));
        }
    });
}

TEST(HostileInput, TheBinaryReaderStopsAtTheDepthLimit) {
    LoggedLines log;
    for (const size_t levels : {PropertyBag::kMaxDepth, kTooDeep, size_t{100'000}}) {
        Bytes form;
        for (size_t i = 0; i < 2 * levels; ++i) form.insert(form.end(), {0, i < levels, 0xFF, 0xFF, 0xFF, 0xFF});
        const support::GuardedBuffer entries{form};
        const support::GuardedBuffer names{Bytes(levels * sizeof(wchar_t), 'n')};
        EXPECT_EQ(PropertyBag{}.load(entries.bytes(), {}, names.bytes()), levels < kTooDeep);
        EXPECT_EQ(log.take(), levels < kTooDeep ? "" : "ERROR Message invalid, subbags nested too deeply");
    }
}

}  // namespace
}  // namespace CORE::test
