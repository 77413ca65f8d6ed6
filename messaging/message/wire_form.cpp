// What the two wire forms have in common: the choice between them, and the kinds that they carry.
#include <relaymesh/log.h>
#include <relaymesh/message.h>

#include <string>

#include "libs/common/bytes.h"
#include "messaging/channel_security.h"

namespace CORE {
namespace {

bool parseBinaryPayload(Message& message, ByteView payload, bool& attachmentFollows) {
    const auto layout = Message::ValidateBinary(payload);
    if (!layout) return false;
    attachmentFollows = layout->attachmentFollows;
    return message.ParseBinary(payload);
}

bool parseTextPayload(Message& message, ByteView payload, bool& attachmentFollows) {
    // A package's header may leave the payload at an odd address.
    std::wstring text(payload.size() / sizeof(wchar_t), L'\0');
    if (!text.empty()) std::memcpy(text.data(), payload.data(), text.size() * sizeof(wchar_t));

    const size_t terminator = text.find(L'\0');
    if (terminator == 0 || terminator == std::wstring::npos) {
        SysMessage(kError, L"Message invalid, text is empty or not terminated");
        return false;
    }
    attachmentFollows = text.front() != L'0';
    return message.ParseText(text.c_str() + 1, PropertyBag::xmlLight);
}

}  // namespace

MessagePtr Message::FromPacket(uint32_t peerMinor, ByteView payload, bool& attachmentFollows) {
    const auto parse = peerMinor < minor::kBinaryForm ? parseTextPayload : parseBinaryPayload;
    auto message = std::make_unique<Message>();
    attachmentFollows = false;
    try {
        if (parse(*message, payload, attachmentFollows)) return message;
    } catch (const coreException& e) {
        SysMessage(kError, L"Message dropped, %s", wstr(e));
    }
    return nullptr;
}

bool Message::setKindFromWire(uint32_t value) {
    // The later kinds have framings of their own, and their consumers rely on fields that no form fills.
    if (value > static_cast<uint32_t>(MessageKind::BroadcastDelivery)) {
        SysMessage(kError, L"Message invalid, bad kind %u", value);
        return false;
    }
    kind = static_cast<MessageKind>(value);
    return true;
}

}  // namespace CORE
