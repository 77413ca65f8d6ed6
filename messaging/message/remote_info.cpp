// The record of a relayed message's first sender: a little-endian header and three terminated UTF-16 texts, carried as
// a binary value of the bag.
#include <relaymesh/log.h>
#include <relaymesh/message.h>

#include "libs/common/bytes.h"
#include "libs/common/strings/failures.h"
#include "messaging/channel/message_channel.h"
#include "messaging/filters/test_data.h"

namespace CORE {
namespace {

constexpr wchar_t kRemoteInfo[] = L"__RemoteInfo__#?$*";
constexpr uint32_t kReservedSize = 24;
// The size, the session and the reserved bytes: 4 + 4 + 24 = 32. The long form adds four 32-bit
// fields, which makes 48.
constexpr uint32_t kShortHeaderSize = 32;
constexpr uint32_t kLongHeaderSize = 48;
constexpr uint32_t kRecordVersion = 2;

// Nothing in the record tells its form, so writer and reader must both decide by the protocol
// version of the peer at the other end.
bool readsLongForm(uint32_t peerMinor) {
    return peerMinor >= minor::kIdentityInNegotiation;
}

ByteView withTerminator(const wstr& text) {
    return byteView(text.c_str(), (text.strlen() + 1) * sizeof(wchar_t));
}

wstr readTerminated(ByteReader& in) {
    wstr text;
    while (const auto c = in.littleEndian<wchar_t>()) text << c;
    return text;
}

std::unique_ptr<RemoteInfoRecord> readRecord(ByteView bytes, bool longForm) {
    auto record = std::make_unique<RemoteInfoRecord>();
    ByteReader in{bytes};
    // The record begins with its own total size, which must match the bag's value exactly.
    if (in.littleEndian<uint32_t>() != bytes.size()) return nullptr;
    record->session = in.littleEndian<uint32_t>();
    in.skip(kReservedSize);
    if (longForm) {
        const auto stringOffset = in.littleEndian<uint32_t>();
        // A smaller offset would make the subtraction below wrap round. A larger one is fine: 56
        // skips 8 bytes of a longer header.
        if (stringOffset < kLongHeaderSize) return nullptr;
        in.skip(sizeof kRecordVersion);
        record->pid = in.littleEndian<uint32_t>();
        record->secureParams = in.littleEndian<uint32_t>() != 0;
        in.skip(stringOffset - kLongHeaderSize);
    }
    record->executable = readTerminated(in);
    record->machine = readTerminated(in);
    record->user = readTerminated(in);
    return in.failed() ? nullptr : std::move(record);
}

}  // namespace

// Needs the send channel to be set already, as its peer decides the form; without one the short
// form is written. The texts go out as program, machine, user, unlike the order of the parameters.
void Message::SetRemoteInfo(const wstr& executable, const wstr& user, const wstr& machine, uint32_t session,
                            uint32_t pid, bool secureParams) {
    const bool longForm = sendChannel_ && readsLongForm(sendChannel_->peer().protocolMinor);
    // A named local, since `texts` only views its characters.
    const wstr program = longForm ? executable : wstr::dropSuffix(wstr::lastPath(executable));
    const ByteView texts[] = {withTerminator(program), withTerminator(machine), withTerminator(user)};

    size_t size = longForm ? kLongHeaderSize : kShortHeaderSize;
    // In the long form, L"a.exe", L"pc" and L"me" take 12 + 6 + 6 bytes with their terminators, so
    // the record has 48 + 24 = 72.
    for (const ByteView text : texts) size += text.size();
    MsgBinary record;
    if (!record.resize(size)) throwOutOfMemory();

    ByteWriter out{record.bytes()};
    out.littleEndian(static_cast<uint32_t>(size));
    out.littleEndian(session);
    out.zeros(kReservedSize);
    if (longForm) {
        out.littleEndian(kLongHeaderSize);
        out.littleEndian(kRecordVersion);
        out.littleEndian(pid);
        out.littleEndian(uint32_t{secureParams});
    }
    for (const ByteView text : texts) out.put(text);
    bag.setBinary(kRemoteInfo, record.data, record.size);
}

void Message::ExtractRemoteInfo(uint32_t peerMinor) {
    if (IsResponse() || !bag.contains(kRemoteInfo)) return;
    remoteInfo = readRecord(bag.getBinary(kRemoteInfo), readsLongForm(peerMinor));
    if (!remoteInfo) SysMessage(kWarn, L"Dropped the malformed remote info of a message for queue %s", queue);
    // Removed even when malformed, so the raw record does not stay in the bag.
    bag.remove(kRemoteInfo, true);
}

bool Message::HasSenderClaims() const {
    // Responses are left out here, as in `ExtractRemoteInfo`.
    return !IsResponse() && (bag.contains(kRemoteInfo) || bag.contains(kTestDataTag));
}

void Message::DropSenderClaims() {
    bag.remove(kRemoteInfo, true);
    bag.remove(kTestDataTag, true);
}

}  // namespace CORE
