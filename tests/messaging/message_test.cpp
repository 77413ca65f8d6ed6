/*
 * Checks a Message by itself, without a running framework: how it reads its queue and hint, whose
 * identity it keeps, what a copy shares and when a response may borrow memory. The second half
 * covers the binary record that carries the first sender's identity inside the bag. There,
 * SetRemoteInfo writes the record in the form that suits the peer of the send channel, and the
 * helper receive puts such bytes into a fresh message and extracts them again. IdleChannel
 * supplies channels with a chosen peer version that need no connection.
 */
#include <gmock/gmock.h>
#include <relaymesh/message.h>

#include "libs/common/bytes.h"
#include "messaging/filters/filter_run.h"
#include "tests/messaging/idle_channel.h"
#include "tests/messaging/scripted_filter.h"
#include "tests/support/log_capture.h"
#include "tests/support/mutation.h"

namespace CORE {
namespace {

using support::IdleChannel;

// All after the first comma is the response queue, further commas included, so Svc,Resp,More
// splits into Svc and Resp,More. Requests and posts go to the target, responses and fragments to
// the response queue, which is empty when there is no comma.
TEST(Message, SplitsItsQueueFieldAtTheFirstComma) {
    const struct {
        MessageKind kind;
        const wchar_t *field, *target, *responseQueue, *destination;
    } cases[] = {
        {MessageKind::Request, L"Svc", L"Svc", L"", L"Svc"},
        {MessageKind::Post, L"Svc,Resp,More", L"Svc", L"Resp,More", L"Svc"},
        {MessageKind::Response, L"Svc,Resp", L"Svc", L"Resp", L"Resp"},
        {MessageKind::ResponseFragment, L"Svc", L"Svc", L"", L""},
    };
    for (const auto& test : cases) {
        Message message{test.kind};
        message.queue = test.field;
        EXPECT_STREQ(message.GetTargetQueue(), test.target);
        EXPECT_STREQ(message.GetResponseQueue(), test.responseQueue);
        EXPECT_STREQ(message.GetDestinationQueue(), test.destination);
    }
}

TEST(Message, AHintThatIsNoResultReadsAsError) {
    // The result is the distance of the hint's character from '0', so ':' is 10 and ';' is 11. '<'
    // would be 12 and '/' lies below '0'; both fall outside the results and read as Error, as does
    // an empty hint.
    const std::pair<const wchar_t*, respType> cases[] = {
        {L"0", respType::Ok},    {L":", respType::SystemBusy}, {L";", respType::Readdressed}, {L"<", respType::Error},
        {L"/", respType::Error}, {L"", respType::Error},       {L"\uFFFF", respType::Error},
    };
    for (const auto& [hint, result] : cases) {
        Message response{MessageKind::Response};
        response.hint = hint;
        EXPECT_EQ(response.GetRespType(), result) << hint;
    }

    Message response{MessageKind::Response};
    response.SetRespType(static_cast<respType>(0x10000));  // would be '0' again in 16 bits
    EXPECT_EQ(response.GetRespType(), respType::Error);
}

TEST(Message, KeepsTheIdentityOfItsFirstSender) {
    const IdleChannel first;
    const IdleChannel second;
    first->security().peer.langId = 0x407;
    // A baseline, since the channel may hold references of its own.
    const long references = first->RefCount();
    {
        Message message;
        // With no sender known, the caller's default is returned.
        EXPECT_EQ(message.GetLanguageId(9), 9);
        message.SetChannel(first.get());
        // Neither a second channel nor null displaces the identity taken from the first one.
        message.SetChannel(second.get());
        message.SetChannel(nullptr);
        message.SetOriginChannel(first.get());
        // The channel was handed over twice, as channel and as origin, yet the message ends up
        // holding one reference to it.
        EXPECT_EQ(first->RefCount(), references + 1);
        // A copy carries the identity along. The temporary must also give back what it took, or
        // the count after the block would be off.
        EXPECT_EQ(Message{message}.GetAuthChannel(), &first->security());
        EXPECT_EQ(message.GetLanguageId(9), 0x407);
        // An entry in the bag wins over the sender's language, even when it is 0.
        message.bag.setInt(L"LanguageId", 0);
        EXPECT_EQ(message.GetLanguageId(9), 0);
    }
    EXPECT_EQ(first->RefCount(), references);
}

TEST(Message, ACopyIsIndependentAndLeavesTheReleaseToTheOriginal) {
    static constexpr uint8_t kBuffer[] = {0, 0, 1, 2, 3, 0};
    static int releases = 0;
    // The buffer has 2 bytes of head room, 3 of data and 1 of tail room, 6 in all. The release
    // callback counts only calls that pass the start of the buffer, not the start of the data.
    auto original = std::make_unique<Message>(
        7, 8, kBuffer, 3, 2, 1, [](const uint8_t* data) { releases += data == kBuffer; }, false);
    original->ownTags = makeRef<PropertyBag>();
    {
        Message copy{*original};
        copy.bag.add(L"a", L"1");
        EXPECT_EQ(original->bag.size(), 0u);
        // The tags stay with the original.
        EXPECT_FALSE(copy.ownTags);
        EXPECT_EQ(copy.fastPath.queueNumber, 7u);
        // The copy's pointer still starts at the head room, while its size counts only the data,
        // so the view has to skip 2 bytes.
        EXPECT_THAT(ByteView(copy.attachment->data + copy.fastPath.headRoom, copy.attachment->size),
                    testing::ElementsAre(1, 2, 3));
    }
    // The copy is gone by now and must not have released a buffer that the original still uses.
    EXPECT_EQ(releases, 0);
    original.reset();
    EXPECT_EQ(releases, 1);
}

TEST(Message, AResponseBorrowsOnlyFromThePacketThatItTakesAlong) {
    // Static, because the callback that fills it captures nothing.
    static MessagePtr caught;
    Message request;
    request.packetBuffer = std::make_unique<MsgBinary>("packet", 6, true);
    // Points at the c of packet, so two bytes from here read ck, the same as in elsewhere. The
    // cases then differ only in where the bytes lie.
    const uint8_t* const inPacket = request.packetBuffer->data + 2;
    const uint8_t elsewhere[] = {'c', 'k'};

    // A filter that takes the response over is the one place where it can be looked at.
    const auto catcher = support::addFilter({.onResponse = [](support::ScriptedFilter::Response&) {
        takeResponseOver([](MessagePtr response, const wstr&) { caught = std::move(response); });
    }});
    // A fragment has to copy, because the request keeps its packet for later responses. A final
    // response takes the packet along and may point into it, but not at memory outside it. The
    // case that carries the packet off comes last, since the request has none afterwards.
    const struct {
        const uint8_t* lent;
        bool final;
        bool staysInPlace;
    } cases[] = {{inPacket, false, false}, {elsewhere, true, false}, {inPacket, true, true}};
    for (const auto& [lent, final, staysInPlace] : cases) {
        // One request serves all the cases, so the mark is cleared to let its filters run again
        // before each response.
        request.filtersRan = false;
        ASSERT_TRUE(RunRequestFilters(request));
        request.Respond(respType::Ok, nullptr, final, new MsgBinary{lent, 2, false});

        // Moving it out empties caught, so a response that fails to arrive cannot be mistaken for
        // the previous one.
        const MessagePtr response = std::move(caught);
        ASSERT_TRUE(response);
        EXPECT_THAT(response->attachment->bytes(), testing::ElementsAre('c', 'k'));
        EXPECT_EQ(response->attachment->data == lent, staysInPlace);
        EXPECT_EQ(response->packetBuffer != nullptr, staysInPlace);
    }
}

// ---- The record of the first sender ----

constexpr wchar_t kRemoteInfo[] = L"__RemoteInfo__#?$*";

// clang-format off
constexpr uint8_t kLongRecord[] = {
    70, 0, 0, 0,  5, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    48, 0, 0, 0,  2, 0, 0, 0,  0x34, 0x12, 0, 0,  1, 0, 0, 0,
    'd', 0, '\\', 0, 'a', 0, '.', 0, 'b', 0, 'c', 0, 0, 0,  'm', 0, 0, 0,  'u', 0, 0, 0,
};
// The form for a peer of minor version 8. What is read back from it has the executable as plain a,
// a pid of 0 and no secureParams.
constexpr uint8_t kShortRecord[] = {
    44, 0, 0, 0,  5, 0, 0, 0,  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    'a', 0, 0, 0,  'm', 0, 0, 0,  'u', 0, 0, 0,
};
// clang-format on

std::unique_ptr<RemoteInfoRecord> receive(ByteView record, uint32_t peerMinor) {
    Message message;
    message.bag.setBinary(kRemoteInfo, record.data(), record.size());
    message.ExtractRemoteInfo(peerMinor);
    // The entry is taken out of the bag whether or not the record is accepted. A rejected record
    // shows as a null result.
    EXPECT_EQ(message.bag.size(), 0u);
    return std::move(message.remoteInfo);
}

TEST(RemoteInfo, IsWrittenAndReadInTheFormOfThePeer) {
    const struct {
        uint32_t peerMinor;
        ByteView record;
        const wchar_t* executable;
        uint32_t pid;
    } cases[] = {{9, kLongRecord, L"d\\a.bc", 0x1234}, {8, kShortRecord, L"a", 0}};

    for (const auto& [peerMinor, record, executable, pid] : cases) {
        const IdleChannel onward{peerMinor};
        Message relayed;
        // Has to come before SetRemoteInfo, which picks the form of the record by this channel's
        // peer.
        relayed.SetSendChannel(onward.get());
        relayed.SetRemoteInfo(L"d\\a.bc", L"u", L"m", 5, 0x1234, true);
        EXPECT_THAT(relayed.bag.getBinary(kRemoteInfo), testing::ElementsAreArray(record));

        const auto info = receive(record, peerMinor);
        ASSERT_TRUE(info);
        EXPECT_STREQ(info->executable, executable);
        EXPECT_STREQ(info->machine, L"m");
        EXPECT_STREQ(info->user, L"u");
        EXPECT_EQ(info->session, 5u);
        EXPECT_EQ(info->pid, pid);
        // It was set to true in both cases, but only the longer form brings it back, together with
        // the pid.
        EXPECT_EQ(info->secureParams, pid != 0);
    }
}

TEST(RemoteInfo, ARecordThatDoesNotHoldTogetherIsDropped) {
    const support::LogCapture quiet;
    // Each pair is an offset and the byte put there, one change at a time in a record that is
    // otherwise good. At offset 0 the values are one below and one above the 70 that belongs
    // there.
    const std::pair<size_t, uint8_t> faults[] = {{0, 69}, {0, 71}, {32, 47}, {32, 68}, {35, 0xFF}, {68, 'x'}};
    for (const auto& [offset, value] : faults) {
        Bytes record{std::begin(kLongRecord), std::end(kLongRecord)};
        record[offset] = value;
        EXPECT_FALSE(receive(record, 9)) << offset;
    }
    support::forEachTruncation(kLongRecord, [](ByteView cut) { EXPECT_FALSE(receive(cut, 9)); });
    // Damage may still leave a readable record, so the result is not judged here. Reading it must
    // simply come to an end and clear the entry from the bag, which receive checks.
    support::forEachMutation(kLongRecord, [](ByteView damaged) { receive(damaged, 9); });
    support::forEachMutation(kShortRecord, [](ByteView damaged) { receive(damaged, 8); });
}

TEST(RemoteInfo, DroppingTheClaimsLeavesNoSecondCopyBehind) {
    Message message;
    message.bag.add(L"payload", L"1");
    EXPECT_FALSE(message.HasSenderClaims());
    // Two rounds put each entry in twice, so removing just the first match would leave claims
    // behind. The tag is in lower case here, which must be recognized as well.
    for (int copy = 0; copy < 2; ++copy) {
        message.bag.addBag(L"__rmx_msg_test_filter_data_tag__", PropertyBag{}, true);
        EXPECT_TRUE(message.HasSenderClaims());
        message.bag.addBinary(kRemoteInfo, kLongRecord, sizeof kLongRecord);
    }
    message.DropSenderClaims();
    // Only payload is left, so what is not a claim survives.
    EXPECT_EQ(message.bag.size(), 1u);
}

}  // namespace
}  // namespace CORE
