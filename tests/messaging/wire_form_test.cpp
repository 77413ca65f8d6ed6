#include <gmock/gmock.h>
#include <relaymesh/message.h>

#include <string>

#include "libs/common/bytes.h"
#include "tests/support/log_capture.h"
#include "tests/support/mutation.h"

namespace CORE {
namespace {

using namespace std::string_view_literals;

constexpr uint32_t kTextPeer = 3;
constexpr uint32_t kBinaryPeer = 4;

// An attachment of three bytes and a binary value of two leave the string area at an odd address.
// clang-format off
constexpr uint8_t kSample[] = {
    0, 2,  0, 2,  0, 3,  0, 1,  0, 2,  0, 1,             // flags, kind, lengths of queue, hint, id, correlation id
    0, 0, 0, 5,  0, 0, 0, 26,  0, 0, 0, 3,  0, 0, 0, 2,  // entries, string area, attachment, bag data
    0, 1, 0, 0, 0, 1,                                    // a = "1"
    0, 1, 0x80, 0, 0, 2,                                 // b = two bytes
    0, 1, 0xFF, 0xFF, 0xFF, 0xFF,                        // c = {
    0, 1, 0, 0, 0, 1,                                    //   d = the euro sign
    0, 0, 0xFF, 0xFF, 0xFF, 0xFF,                        // }
    7, 8, 9,
    0xAA, 0xBB,
    'Q', 0, ',', 0, 'R', 0,  'H', 0,  'i', 0, 'd', 0,  'C', 0,
    'a', 0, '1', 0, 'b', 0, 'c', 0, 'd', 0, 0xAC, 0x20,
};
// clang-format on
constexpr size_t kFlagsByte = 1;
constexpr size_t kKindByte = 3;

constexpr auto kTextSample = L"11\t2\tQ,R\tid\tC\tH\t<PROPERTYBAG><ITEM name=\"a\">1&lt;2</ITEM></PROPERTYBAG>\0"sv;

void fillSample(Message& message) {
    message.kind = MessageKind::AsyncRequest;
    message.queue = L"Q,R";
    message.hint = L"H";
    message.id = L"id";
    message.correlationId = L"C";
}

PropertyBag sampleBag() {
    PropertyBag inner;
    inner.add(L"d", L"\u20AC");
    PropertyBag bag;
    bag.add(L"a", L"1");
    bag.addBinary(L"b", "\xAA\xBB", 2);
    bag.addBag(L"c", inner, true);
    return bag;
}

Bytes sampleWith(size_t offset, uint8_t value) {
    Bytes bytes{std::begin(kSample), std::end(kSample)};
    bytes.at(offset) = value;
    return bytes;
}

ByteView bytesOf(std::wstring_view text) {
    return byteView(text.data(), text.size() * sizeof(wchar_t));
}

Bytes encode(Message& message) {
    const auto layout = message.BinarySizing();
    if (!layout) return {};
    Bytes payload(layout->size(), 0xCC);
    message.WriteBinary(payload.data(), *layout);
    return payload;
}

MessagePtr decode(ByteView payload, uint32_t peerMinor = kBinaryPeer) {
    bool attachmentFollows = false;
    return Message::FromPacket(peerMinor, payload, attachmentFollows);
}

void expectSampleFields(const Message& message) {
    EXPECT_EQ(message.kind, MessageKind::AsyncRequest);
    EXPECT_EQ(message.queue.view(), L"Q,R");
    EXPECT_EQ(message.hint.view(), L"H");
    EXPECT_EQ(message.id.view(), L"id");
    EXPECT_EQ(message.correlationId.view(), L"C");
}

TEST(BinaryForm, WritesTheFixedVectorAndGivesUpTheAttachment) {
    Message message;
    fillSample(message);
    message.bag = sampleBag();
    message.attachment = std::make_unique<MsgBinary>("\x07\x08\x09", 3, true);

    EXPECT_THAT(encode(message), testing::ElementsAreArray(kSample));
    EXPECT_EQ(message.attachment, nullptr);
}

TEST(BinaryForm, ReadsTheFixedVector) {
    const MessagePtr message = decode(kSample);
    ASSERT_TRUE(message);
    expectSampleFields(*message);
    EXPECT_TRUE(message->bag.equal(sampleBag(), true, true));
    EXPECT_THAT(message->attachment->bytes(), testing::ElementsAre(7, 8, 9));
}

TEST(BinaryForm, AnEmptyMessageIsABareHeader) {
    Message message{MessageKind::Cancel};
    message.attachment = std::make_unique<MsgBinary>();
    EXPECT_EQ(encode(message), Bytes(28, 0));
    EXPECT_NE(message.attachment, nullptr);
    EXPECT_TRUE(decode(Bytes(28, 0)));
}

TEST(BinaryForm, AnAttachmentFollowsOnlyWhenItIsNotInline) {
    bool follows = true;
    ASSERT_TRUE(Message::FromPacket(kBinaryPeer, sampleWith(kFlagsByte, 3), follows));
    EXPECT_FALSE(follows);

    Bytes announcing(28, 0);
    announcing[kFlagsByte] = 1;
    announcing[23] = 99;  // an inline size that counts for nothing without its flag
    const MessagePtr message = Message::FromPacket(kBinaryPeer, announcing, follows);
    ASSERT_TRUE(message);
    EXPECT_TRUE(follows);
    EXPECT_EQ(message->attachment, nullptr);
}

TEST(BinaryForm, RefusesMalformedPayloads) {
    Bytes longer = sampleWith(0, 0);
    longer.push_back(0);
    Bytes oddStringArea = longer;
    oddStringArea[19] = 27;
    Bytes wrapping(28, 0);
    wrapping[12] = 0x80;  // 6 * 2^31 entries is 0 in 32 bits

    const struct {
        Bytes payload;
        const wchar_t* complaint;
    } cases[] = {
        {Bytes(27, 0), L"Message invalid, size less than base structure"},
        {longer, L"Message invalid, sizes does not add up"},
        {Bytes(std::begin(kSample), std::end(kSample) - 1), L"Message invalid, sizes does not add up"},
        {oddStringArea, L"Message invalid, sizes does not add up"},
        {wrapping, L"Message invalid, sizes does not add up"},
        {sampleWith(kKindByte, 7), L"Message invalid, bad kind 7"},
        {sampleWith(kKindByte, 9), L"Message invalid, bad kind 9"},
        {sampleWith(5, 14), L"Message invalid, strings exceed the string area"},
        {sampleWith(33, 200), L"Message invalid"},  // a text beyond the string area
        {sampleWith(39, 3), L"Message invalid"},    // a binary value beyond the data area
    };
    support::LogCapture log;
    for (const auto& [payload, complaint] : cases) {
        log.clear();
        EXPECT_FALSE(decode(support::GuardedBuffer{payload}.bytes())) << complaint;
        EXPECT_TRUE(log.has(complaint, kError)) << log.dump();
    }
    EXPECT_TRUE(decode(sampleWith(kKindByte, 6)));
}

TEST(BinaryForm, RefusesToWriteWhatItsFieldsCannotHold) {
    Message message;
    message.hint = wstr(65535, L'h');
    EXPECT_EQ(decode(encode(message))->hint.length(), 65535u);
    message.hint << L'h';
    EXPECT_FALSE(message.BinarySizing());

    Message withLongName;
    withLongName.bag.add(wstr(65536, L'n'), L"value");
    EXPECT_FALSE(withLongName.BinarySizing());
}

TEST(TextForm, WritesAndReadsTheFixedVector) {
    Message message;
    fillSample(message);
    message.bag.add(L"a", L"1<2");
    wstr text = L"1";
    ASSERT_TRUE(message.WriteText(text, PropertyBag::xmlLight));
    EXPECT_EQ(text.view(), kTextSample.substr(0, kTextSample.size() - 1));

    bool follows = false;
    const MessagePtr read = Message::FromPacket(kTextPeer, bytesOf(kTextSample), follows);
    ASSERT_TRUE(read);
    EXPECT_TRUE(follows);
    expectSampleFields(*read);
    EXPECT_EQ(read->bag.get(L"a").view(), L"1<2");
}

TEST(TextForm, AMessageFileRecordHasNoFlagAndNoTerminator) {
    Message post{MessageKind::Post};
    post.queue = L"Q";
    post.hint = L"H";
    unsigned long bytes = 0;
    const wstr record = post.FlattenText(bytes);
    EXPECT_EQ(record.view(), L"1\t3\tQ\t\t\tH\t");
    EXPECT_EQ(bytes, 20u);

    Message read;
    ASSERT_TRUE(read.ParseText(record, PropertyBag::xmlFull));
    EXPECT_EQ(read.kind, MessageKind::Post);
    EXPECT_TRUE(read.id.empty() && read.correlationId.empty() && read.bag.size() == 0);
}

TEST(TextForm, RefusesMalformedPayloads) {
    const struct {
        std::wstring_view text;
        const wchar_t* complaint;
    } cases[] = {
        {L""sv, L"not terminated"},
        {L"\0"sv, L"not terminated"},
        {L"01\t3\tQ\t\t\tH\t"sv, L"not terminated"},
        {L"02\t3\tQ\t\t\tH\t\0"sv, L"Message invalid, bad protocol level specified"},
        {L"01\t\0"sv, L"Message invalid, num of delimiters must be least 6"},
        {L"01\t3\tQ\t\t\tH\0"sv, L"Message invalid, num of delimiters must be least 6"},
        {L"01\t7\tQ\t\t\tH\t\0"sv, L"Message invalid, bad kind"},
        {L"01\t/\tQ\t\t\tH\t\0"sv, L"Message invalid, bad kind"},
        {L"01\t3\tQ\t\t\tH\t<PROPERTYBAG><ITEM\0"sv, L""},
    };
    support::LogCapture log;
    for (const auto& [text, complaint] : cases) {
        log.clear();
        EXPECT_FALSE(decode(support::GuardedBuffer{bytesOf(text)}.bytes(), kTextPeer)) << complaint;
        EXPECT_TRUE(log.has(complaint)) << log.dump();
    }
}

TEST(TextForm, RefusesToWriteAFieldThatWouldShiftTheOthers) {
    for (const auto field : {&Message::queue, &Message::id, &Message::correlationId, &Message::hint}) {
        for (const auto value : {L"a\tb"sv, L"a\0b"sv}) {
            Message message;
            message.*field = value;
            wstr text = L"0";
            EXPECT_FALSE(message.WriteText(text, PropertyBag::xmlLight));
            EXPECT_EQ(text.view(), L"0");
        }
    }
}

TEST(WireForms, DamagedPayloadsAreRefusedOrSoundAndNeverReadBeyondTheirEnd) {
    const support::LogCapture quiet;
    for (const auto& [peerMinor, sample] :
         {std::pair{kBinaryPeer, ByteView{kSample}}, {kTextPeer, bytesOf(kTextSample)}}) {
        support::forEachTruncation(sample, [&](ByteView cut) { EXPECT_FALSE(decode(cut, peerMinor)); });
        support::forEachMutation(sample, [&](ByteView damaged) {
            const MessagePtr message = decode(damaged, peerMinor);
            if (!message) return;
            EXPECT_LE(message->kind, MessageKind::BroadcastDelivery);
            const Bytes again = encode(*message);
            EXPECT_TRUE(again.empty() || decode(again));
        });
    }
}

// ---- What travels inside the bag ----

constexpr wchar_t kTags[] = L"___RELAYMESH_FILTER_TAGS___";

MessagePtr overTheWire(Message& message, uint32_t peerMinor) {
    if (peerMinor >= kBinaryPeer) return decode(encode(message));
    wstr text = L"0";
    message.WriteText(text, PropertyBag::xmlLight);
    return decode(bytesOf({text.c_str(), text.length() + 1}), peerMinor);
}

TEST(FilterTags, TheDiagnosticContextTravelsWithoutTouchingASharedList) {
    for (const uint32_t peerMinor : {kTextPeer, kBinaryPeer}) {
        PropertyBag shared;
        shared.add(L"a", L"1");
        Message message;
        message.bag.attach(shared);
        message.diagnosticContext = L"outer\0inner"sv;

        const MessagePtr read = overTheWire(message, peerMinor);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->diagnosticContext.view(), L"outer\0inner"sv);
        EXPECT_FALSE(read->tags);
        EXPECT_EQ(read->bag.size(), 1u);
        EXPECT_EQ(shared.size(), 1u);
        EXPECT_TRUE(message.bag.getBag(kTags).contains(L"Nested Diagnostic Contexts"));
    }
}

TEST(FilterTags, OnlyAResponseBringsThisProcessItsOwnTagsBack) {
    PropertyBag foreign;
    foreign.add(L"theirs", L"1");
    Message request;
    request.ownTags = makeRef<PropertyBag>(L"mine=1", nullptr);
    request.tags = makeRef<PropertyBag>();
    request.tags->addBag(L"another process", foreign, true);

    const MessagePtr relayed = overTheWire(request, kBinaryPeer);
    EXPECT_FALSE(relayed->ownTags);
    ASSERT_EQ(relayed->tags->size(), 2u);

    relayed->kind = MessageKind::Response;
    relayed->ownTags = makeRef<PropertyBag>(L"stays=here", nullptr);
    const MessagePtr home = overTheWire(*relayed, kBinaryPeer);
    ASSERT_TRUE(home->ownTags && home->tags);
    EXPECT_EQ(home->ownTags->flatten().view(), request.ownTags->flatten().view());
    EXPECT_EQ(home->tags->size(), 1u);
    EXPECT_TRUE(home->tags->isBag(L"another process"));
}

}  // namespace
}  // namespace CORE
