// A running framework, workers made from lambdas, and requests whose whole answer is one value. Only the public
// interface is used, so this serves tests that link the DLL too.
//
//     using EchoTest = support::FrameworkTest;
//     TEST_F(EchoTest, Answers) {
//         support::addWorker(L"Echo", support::echo);
//         EXPECT_EQ(support::ask(L"Echo", L"Hi", support::bagOf({{L"a", L"1"}})).bag.get(L"a"), L"1");
//     }
#pragma once

#include <gtest/gtest.h>
#include <relaymesh/relaymesh.h>

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <utility>
#include <vector>

#include "tests/support/deadline.h"

namespace CORE {

/// Failures show a result by its name.
void PrintTo(respType result, std::ostream* out);

}  // namespace CORE

namespace support {

struct StartOptions {
    const wchar_t* name = L"test";
    unsigned long flags = 0;
    int threads = 8;
    int dispatchThreshold = 0;
    int shareThreshold = 0;
    CORE::Relaymesh::ConnectionCallback callback = nullptr;
    bool ready = true;  ///< False leaves `Ready` to the test, which can then add its workers first.
};

/// `Start` and `Ready` now, `Shutdown` at the end of the scope. Declare it after whatever its workers refer to.
class RunningFramework {
public:
    explicit RunningFramework(const StartOptions& options = {});
    ~RunningFramework();
    RunningFramework(const RunningFramework&) = delete;
    RunningFramework& operator=(const RunningFramework&) = delete;
};

/// Runs the framework for each test. It stops after the test's locals are gone, but before the members of a derived
/// fixture are.
class FrameworkTest : public testing::Test {
protected:
    explicit FrameworkTest(const StartOptions& options = {}) : running_{std::in_place, options} {}
    void TearDown() override { running_.reset(); }

private:
    std::optional<RunningFramework> running_;
};

inline CORE::Relaymesh& mesh() {
    return *CORE::Relaymesh::System();
}

CORE::PropertyBag bagOf(std::initializer_list<std::pair<const wchar_t*, const wchar_t*>> items);

// ---- Workers ----

/// One message, as its handler sees it.
struct Call {
    CORE::WorkItem& item;
    CORE::wstr& hint;
    CORE::PropertyBag& request;
    CORE::PropertyBag& response;
};

using Handler = std::function<bool(Call& call)>;

/// The overrides of a worker's items. One that is left empty keeps the default.
struct WorkerScript {
    Handler onMessage;
    std::function<void(CORE::WorkItem&)> onAbort;
    std::function<void(CORE::WorkItem&, int state)> onState;
    std::function<void(CORE::WorkItem&)> onVisibility;
    std::function<void(CORE::wstr& eventClass, CORE::wstr& eventName, CORE::PropertyBag&)> onBroadcast;
    std::function<bool(CORE::WorkItem& candidate)> onEval;
};

/// The worker owns the lambdas, and destroys them when it has been removed.
void addWorker(const wchar_t* name, Handler handler, unsigned long flags = CORE::kWorkerPooled);
void addScriptedWorker(const wchar_t* name, WorkerScript script, unsigned long flags = CORE::kWorkerPooled);

/// A handler that answers Ok with the request's bag and attachment.
bool echo(Call& call);

// ---- Requests, all sent by the framework object ----

struct Answer {
    CORE::respType result = CORE::respType::Timeout;
    CORE::PropertyBag bag;
    std::vector<uint8_t> attachment;
    std::vector<CORE::PropertyBag> fragments;
};

struct SendOptions {
    CORE::MessageChannel* channel = nullptr;
    std::vector<uint8_t> attachment;
    DWORD timeoutMs = kDeadlineMs;  ///< Of `ask` only.
};

/// A synchronous request.
Answer ask(const wchar_t* queue, const wchar_t* hint = L"Test", const CORE::PropertyBag& request = {},
           const SendOptions& options = {});

/// An asynchronous request, sent by the constructor. The object may go before the answer comes.
class Pending {
public:
    explicit Pending(const wchar_t* queue, const wchar_t* hint = L"Test", const CORE::PropertyBag& request = {},
                     const SendOptions& options = {});

    /// Waits for the final response; Timeout when none has come by the deadline.
    [[nodiscard]] Answer answer() const;
    [[nodiscard]] bool isAnswered() const;
    void cancel() const;

    [[nodiscard]] const CORE::wstr& id() const { return id_; }

private:
    struct State;

    CORE::wstr id_;
    std::shared_ptr<State> state_;
};

}  // namespace support
