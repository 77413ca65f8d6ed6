#include "messaging/channel/reassembly.h"

#include "messaging/channel/channel_log.h"

namespace CORE {
namespace {

size_t bytesOf(const std::wstring& id) {
    return id.size() * sizeof(wchar_t);
}

}  // namespace

bool Reassembly::addWhole(ByteView payload, MessagePtr& complete) {
    if (awaitingAttachment_) {
        auto attachment = std::make_unique<MsgBinary>();
        if (!attachment->append(payload.data(), payload.size())) return refuse(L"Out of memory for an attachment");
        awaitingAttachment_->attachment = std::move(attachment);
        complete = std::move(awaitingAttachment_);
        return true;
    }

    bool attachmentFollows = false;
    MessagePtr message = Message::FromPacket(channel_.peer().protocolMinor, payload, attachmentFollows);
    awaitingBytes_ = payload.size();
    (attachmentFollows ? awaitingAttachment_ : complete) = std::move(message);
    return true;
}

bool Reassembly::addChunk(PacketFlags flags, const std::wstring& id, ByteView payload, MessagePtr& complete) {
    const coresync lock{lock_};
    if (flags == PacketFlags::FirstChunk) return addFirstChunk(id, payload);

    const bool last = flags == PacketFlags::LastChunk;
    const auto entry = open_.find(id);
    if (entry == open_.end()) {
        return refuse(last ? L"Invalid last chunk message id received"
                           : L"Invalid continuation chunk message id received");
    }
    if (!append(entry->second.collected, entry->second.bytes(), payload)) return false;
    if (last) finish(entry, complete);
    return true;
}

bool Reassembly::addFirstChunk(const std::wstring& id, ByteView payload) {
    const bool startsAttachment = awaitingAttachment_ && awaitingAttachment_->id.view() == id;
    auto entry = open_.find(id);
    if (entry != open_.end() && startsAttachment) {
        erase(entry);
        entry = open_.end();
    }

    if (entry == open_.end()) {
        if (open_.size() == kMaxOpenChunkIds) return refuse(L"Too many chunked messages are open");
        entry = open_.try_emplace(id).first;
        if (startsAttachment) {
            entry->second.message = std::move(awaitingAttachment_);
            entry->second.messageBytes = awaitingBytes_;
        }
        openBytes_ += bytesOf(id) + entry->second.bytes();
    } else if (!entry->second.message) {
        return refuse(L"Invalid first message chunk when already chunking");
    } else if (entry->second.collected.size() != 0) {
        return refuse(L"Invalid first binary chunk message when already chunking");
    }
    return append(entry->second.collected, entry->second.bytes(), payload);
}

void Reassembly::finish(Assemblies::iterator entry, MessagePtr& complete) {
    Assembly& assembly = entry->second;
    MsgBinary bytes = assembly.collected.take();
    assembly.messageBytes += bytes.size;

    if (assembly.message) {
        assembly.message->attachment = std::make_unique<MsgBinary>(std::move(bytes));
    } else {
        bool attachmentFollows = false;
        assembly.message = Message::FromPacket(channel_.peer().protocolMinor, bytes.bytes(), attachmentFollows);
        if (assembly.message && attachmentFollows) return;
    }
    complete = std::move(assembly.message);
    erase(entry);
}

void Reassembly::drop(const wstr& id) {
    const coresync lock{lock_};
    if (const auto entry = open_.find(id.view()); entry != open_.end()) erase(entry);
}

void Reassembly::erase(Assemblies::iterator entry) {
    openBytes_ -= bytesOf(entry->first) + entry->second.bytes();
    open_.erase(entry);
}

bool Reassembly::addFragment(ByteView bytes) {
    const coresync lock{lock_};
    return append(fragments_, fragments_.size(), bytes);
}

MsgBinary Reassembly::takeFragments() {
    const coresync lock{lock_};
    openBytes_ -= fragments_.size();
    return fragments_.take();
}

bool Reassembly::append(GrowingBuffer& buffer, size_t bytesSoFar, ByteView piece) {
    if (bytesSoFar + piece.size() > maxMessageBytes_) return refuse(L"A chunked message is too large");
    if (openBytes_ + piece.size() > maxOpenBytes_) return refuse(L"The open chunked messages are too large");
    if (!buffer.append(piece)) return refuse(L"Out of memory for a chunked message");
    openBytes_ += piece.size();
    return true;
}

bool Reassembly::refuse(const wchar_t* reason) const {
    logChannel(kError, L"CORE::MessageChannel::MsgChunkReceived", channel_, L"%s, closing down", reason);
    return false;
}

}  // namespace CORE
