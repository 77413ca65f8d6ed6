// The smallest transport there is, for tests that link the library's objects.
#pragma once

#include <algorithm>
#include <array>
#include <functional>
#include <string>
#include <thread>

#include "messaging/channel/message_channel.h"
#include "tests/support/scripted_peer.h"
#include "tests/support/socket_pair.h"

namespace support {

class PairChannel : public CORE::MessageChannel {
public:
    /// The caller's reference comes on top of the open connection's.
    static CORE::Ref<PairChannel> make(SocketEndPtr socket) {
        return CORE::Ref<PairChannel>::share(new PairChannel{std::move(socket)});
    }

    /// Negotiates one side, as a transport would: the channel is aborted when that fails, and `error` says why.
    bool open(bool accepting, const wchar_t* domain = nullptr, const wchar_t* user = nullptr,
              const wchar_t* password = nullptr) {
        if (Authenticate(typeToUse, accepting, accepting ? nullptr : L"<localHost>", domain, user, password, &error)) {
            return true;
        }
        Abort();
        return false;
    }

    void ChannelClose(bool /*graceful*/) override {
        ++closeCalls;
        socket_->close();
        Release();
    }

    uint32_t ChannelRecv(void* buffer, uint32_t size, uint32_t timeoutMs) override {
        if (unread_.empty()) unread_ = {block_.data(), socket_->read(block_.data(), block_.size(), timeoutMs)};
        const size_t count = unread_.copy(static_cast<char*>(buffer), std::min(size, maxRead.load()));
        unread_.remove_prefix(count);
        return static_cast<uint32_t>(count);
    }

    bool ChannelSend(const void* data, uint32_t size, uint32_t /*timeoutMs*/) override {
        if (!onSend) return socket_->write(data, size);
        std::string bytes{static_cast<const char*>(data), size};
        return onSend(bytes) && socket_->write(bytes.data(), bytes.size());
    }

    CORE::channelTypes typeToUse = CORE::channelTypes::socket;
    CORE::channelErrorTypes error = CORE::channelErrorTypes::noError;
    std::atomic<uint32_t> maxRead{UINT32_MAX};
    std::atomic<int> closeCalls{};

    /// Sees each write and may change it, hold it up or, by returning false, fail it. Set it while nothing is sent.
    std::function<bool(std::string& bytes)> onSend;

protected:
    explicit PairChannel(SocketEndPtr socket) : socket_{std::move(socket)} {}

private:
    const SocketEndPtr socket_;
    std::array<char, 64 * 1024> block_;
    std::string_view unread_;
};

/// Both ends of one connection, in this process. They are aborted when it goes.
struct ChannelPair {
    explicit ChannelPair(std::pair<SocketEndPtr, SocketEndPtr> ends = makeSocketPair())
        : client{PairChannel::make(std::move(ends.first))}, server{PairChannel::make(std::move(ends.second))} {}
    ~ChannelPair() {
        client->Abort();
        server->Abort();
    }

    /// True when both sides succeeded. The client's side runs on this thread.
    bool connect(const wchar_t* domain = nullptr, const wchar_t* user = nullptr, const wchar_t* password = nullptr) {
        bool accepted = false;
        std::thread acceptor{[&] { accepted = server->open(true); }};
        const bool connected = client->open(false, domain, user, password);
        acceptor.join();
        return connected && accepted;
    }

    const CORE::Ref<PairChannel> client;
    const CORE::Ref<PairChannel> server;
};

/// A channel of the library with a scripted peer at its other end. It is aborted when this goes.
struct ScriptedLink {
    explicit ScriptedLink(std::pair<SocketEndPtr, SocketEndPtr> ends = makeSocketPair())
        : channel{PairChannel::make(std::move(ends.first))}, peer{std::move(ends.second)} {}
    ~ScriptedLink() { channel->Abort(); }

    /// Whether the library's side of the negotiation succeeds while `script` plays the other on this thread.
    /// A script that leaves the library waiting must close the peer.
    bool negotiate(bool libraryAccepts, const std::function<void()>& script) {
        bool opened = false;
        std::jthread library{[&] { opened = channel->open(libraryAccepts); }};
        script();
        library.join();
        return opened;
    }

    /// The peer is the client; the setting "AuthPackagesIncoming" must allow NONE.
    bool accept(int minor = 9, bool local = false, const std::vector<wire::Item>& lies = {}) {
        return negotiate(true, [&] { peer.connect(minor, local, lies); });
    }

    /// The peer is the server.
    bool connect(int minor = 9, const std::vector<wire::Item>& lies = {}) {
        return negotiate(false, [&] { peer.accept(minor, lies); });
    }

    const CORE::Ref<PairChannel> channel;
    ScriptedPeer peer;
};

}  // namespace support
