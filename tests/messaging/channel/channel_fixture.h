#pragma once

#include <gmock/gmock.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "messaging/messaging_state.h"
#include "security/auth_channel.h"
#include "tests/messaging/channel/toy_package.h"
#include "tests/support/framework.h"
#include "tests/support/log_capture.h"
#include "tests/support/pair_channel.h"
#include "tests/support/registry_fixture.h"
#include "tests/support/scoped_hook.h"
#include "wine/sspi/accounts.h"

namespace support {

/// A framework whose channels negotiate NONE unless told otherwise, with a worker "Echo" that every peer may use.
class ChannelTest : public FrameworkTest {
protected:
    explicit ChannelTest(const StartOptions& options = {}) : FrameworkTest{options} {
        settings.setRaw(L"Authenticate\\AuthPackagesIncoming", REG_MULTI_SZ, wire::utf16({L"NONE\0TOY\0", 10}));
        settings.set(L"Authenticate\\AuthPackagesOutgoing", L"NONE");
        addOpenWorker(L"Echo", echo);
    }

    static void addOpenWorker(const wchar_t* name, Handler handler, unsigned long flags = CORE::kWorkerSerial) {
        addWorker(name, std::move(handler), flags | CORE::kWorkerWhiteListed);
    }

    static bool connectWith(ChannelPair& pair, const ToyPackage::Shape& shape) {
        ToyPackage::use(shape);
        CORE::AuthChannel::of(*pair.client).SetAuthPackages(ToyPackage::kName);
        return pair.connect();
    }

    /// The client is a user who is neither an administrator nor the process's own.
    static bool connectWithSspi(ChannelPair& pair) {
        standin::addAccount(L"CORP", L"alice", L"secret", standin::Rights::User);
        for (PairChannel* end : {pair.client.get(), pair.server.get()})
            CORE::AuthChannel::of(*end).SetAuthPackages(L"SSPI");
        return pair.connect(L"CORP", L"alice", L"secret");
    }

    /// The peer is a client that can be impersonated, and then is an administrator.
    static bool acceptAdministrator(ScriptedLink& link, bool local = true) {
        ToyPackage::use({.impersonates = true});
        link.peer.package = ToyPackage::kName;
        return link.accept(9, local);
    }

    /// Whether the channel answers, and has sent nothing else before that.
    static bool echoes(ScriptedPeer& peer) {
        const auto answer = peer.ask(L"Echo", L"Ping", {{L"probe", L"alive"}});
        return answer && answer->result() == 0 && answer->get(L"probe") == L"alive";
    }

    /// A new client authenticates and writes `bytes`, which must end its channel with `line` in the log.
    static void expectClosedBy(const std::string& bytes, const wchar_t* line) {
        const LogCapture log;
        ScriptedLink link;
        ASSERT_TRUE(link.accept());
        link.peer.write(bytes);
        EXPECT_TRUE(link.peer.waitForClose()) << line;
        EXPECT_TRUE(log.has(line)) << line << log.dump();
    }

    RegistryFixture settings;
};

/// Bytes without a period, so that a misplaced chunk shows.
inline std::vector<uint8_t> noise(size_t size) {
    std::vector<uint8_t> bytes(size + sizeof(uint64_t));
    std::mt19937_64 random{size};
    for (size_t at = 0; at < size; at += sizeof(uint64_t)) {
        const uint64_t value = random();
        std::memcpy(&bytes[at], &value, sizeof value);
    }
    bytes.resize(size);
    return bytes;
}

inline std::string asString(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

inline void post(CORE::MessageChannel& channel, const wchar_t* queue, const wchar_t* hint,
                 std::span<const uint8_t> attachment = {}) {
    CORE::MsgBinary binary{attachment.data(), attachment.size(), false};
    mesh().PostMsg(queue, hint, {}, &channel, &binary, false);
}

/// Begins to close the link's channel and holds the close in its draining stage, since the peer reads nothing of what
/// waits to be sent. The thread that closes it ends with the returned one.
inline std::jthread startDrainingClose(ScriptedLink& link) {
    post(*link.channel, L"Q", L"Ballast", noise(4'000'000));
    std::jthread closer{[&link] { link.channel->AbortInternal(true); }};
    EXPECT_TRUE(eventually([&] { return link.channel->IsClosing(); })) << "the channel does not begin to close";
    return closer;
}

/// Whether the link's channel has begun to close and has not closed its connection yet: what a peer sends now arrives
/// on a closing channel.
inline bool isDraining(const ScriptedLink& link) {
    return link.channel->IsClosing() && link.channel->closeCalls == 0;
}

/// Runs `expect` with the stage "open", and again with "closing" once the link's channel is held in its drain
/// (`startDrainingClose`), so that a test sees the closing channel judged as the open one; the thread that closes it
/// ends with the returned one. A channel that is not draining before and after the closing stage fails the test, since
/// that stage would then have judged an open or a closed channel.
inline std::jthread expectOpenThenClosing(ScriptedLink& link, const std::function<void(const char* stage)>& expect) {
    expect("open");
    std::jthread closer = startDrainingClose(link);
    if (!isDraining(link)) {
        ADD_FAILURE() << "closing: the channel is not draining, so the stage did not run";
        return closer;
    }
    expect("closing");
    EXPECT_TRUE(isDraining(link)) << "closing: the channel ended its drain before the stage did";
    return closer;
}

/// Carries what other threads saw to the test.
template <class T>
class Inbox {
public:
    void put(T value) {
        const std::lock_guard lock{mutex_};
        values_.push_back(std::move(value));
        arrived_.notify_one();
    }

    /// Throws at the deadline.
    T take() {
        std::unique_lock lock{mutex_};
        if (!arrived_.wait_for(lock, std::chrono::milliseconds{kDeadlineMs}, [this] { return !values_.empty(); })) {
            throw std::runtime_error{"nothing arrived"};
        }
        T value = std::move(values_.front());
        values_.pop_front();
        return value;
    }

    bool empty() {
        const std::lock_guard lock{mutex_};
        return values_.empty();
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::deque<T> values_;
};

/// A worker that passes the hint of every message it gets to `hints`.
inline void addHintWorker(const wchar_t* name, Inbox<std::wstring>& hints, unsigned long flags = CORE::kWorkerSerial) {
    addWorker(
        name,
        [&hints](Call& call) {
            hints.put(call.hint.c_str());
            return true;
        },
        flags);
}

/// A handler that tells what `QueryAuthInfo` gives, first without and then with the toy package's facts.
inline Handler tellingAuthInfo(Inbox<std::wstring>& told) {
    return [&told](Call& call) {
        for (const int what : {0, ToyPackage::kQueryShape}) {
            CORE::PropertyBag info;
            call.item.QueryAuthInfo(what, info);
            told.put(info.flattenForDisplay(L"; ").c_str());
        }
        return true;
    };
}

/// What `tellingAuthInfo` tells of a sender who negotiated the toy package in its default shape.
inline std::vector<std::wstring> toyAuthInfo() {
    CORE::PropertyBag named;
    named.set(L"AuthPackageName", ToyPackage::kName);
    CORE::PropertyBag withFacts;
    withFacts.addInt(L"asked", ToyPackage::kQueryShape);
    withFacts.addInt(L"key", 0);
    withFacts.set(L"AuthPackageName", ToyPackage::kName);
    return {std::wstring{named.flattenForDisplay(L"; ").view()},
            std::wstring{withFacts.flattenForDisplay(L"; ").view()}};
}

using support::ScopedHook;

}  // namespace support
