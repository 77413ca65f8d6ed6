// Framework processes for the "System" queue to be tried on, and a test that is a client of their node manager.
#pragma once

#include <gmock/gmock.h>

#include "tests/support/channels.h"
#include "tests/support/child_process.h"
#include "tests/support/print_strings.h"
#include "tests/support/registry_fixture.h"

namespace support {

using Items = std::initializer_list<std::pair<const wchar_t*, const wchar_t*>>;

struct PeerOptions {
    std::wstring program = L"service";  ///< Its file's name and the name that it starts under.
    unsigned long flags = CORE::kStartSessionSide;
    uint16_t port = 0;
    bool captureLog = true;  ///< False leaves the log's hook to "TraceServer".
};

/// It is ready, and a session-side one connected, when the constructor returns.
///
/// Its own queues: "Control" acts by hint ("Log" the item "text" at "level", "Visible" to "whom", "Estrange" the
/// channel so that it counts as another machine's), and "DesktopManager" answers with its request.
class Peer {
public:
    explicit Peer(const PeerOptions& options = {});

    /// A worker that echoes, and notes in the journal what it is sent and what becomes of it.
    void add(const std::string& queue, unsigned long flags = CORE::kWorkerAnnounced);
    void remove(const std::string& queue);

    /// Such as "Chat got Hello;Chat paused;Chat resumed;Chat heard class/name;".
    std::string journal();
    [[nodiscard]] testing::AssertionResult notes(const std::string& entry);

    /// The peer sends a request itself.
    Answer asks(const wchar_t* queue, const wchar_t* hint, Items items = {});

    [[nodiscard]] bool logs(const std::string& text);

    /// Has it shut down in good order; false unless it did so by the deadline.
    [[nodiscard]] bool stop();

    ChildProcess process;
};

PeerOptions nodeManagerOptions();

/// A node manager in a process of its own, and a shared-memory channel to it.
class AdminTest : public FrameworkTest {
protected:
    explicit AdminTest(const PeerOptions& options = nodeManagerOptions(), const StartOptions& own = {});
    void TearDown() override;

    Channel connect() const;
    Channel connectByTcp() const;

    /// A channel that the node manager takes for one from another machine.
    Channel connectFromAfar() const;

    /// Asks the node manager's "System" queue, by default over `channel`.
    Answer system(const wchar_t* operation, Items items = {}, const Channel& over = nullptr) const;
    Answer system(const wchar_t* operation, const CORE::PropertyBag& request, const Channel& over = nullptr) const;
    Pending systemLater(const wchar_t* operation, const CORE::PropertyBag& request) const;

    /// Wait until the node manager has, or no longer has, this queue.
    [[nodiscard]] bool comes(const wchar_t* queue) const;
    [[nodiscard]] bool goes(const wchar_t* queue) const;

    RegistryFixture registry;
    const PeerOptions nodeOptions;
    Peer node;
    Channel channel;
};

void PrintTo(const Answer& answer, std::ostream* out);

MATCHER(IsOk, "") {
    return arg.result == CORE::respType::Ok;
}

MATCHER_P(FailsWith, text, "") {
    return arg.result == CORE::respType::Error && arg.bag.get(L"ErrorText", L"").view() == text;
}

/// Error, and not a word about why.
inline auto IsRefused() {
    return FailsWith(L"");
}

std::vector<std::wstring> namesIn(const CORE::PropertyBag& bag);

}  // namespace support
