// What the processes of a soak have in common: how they start, connect and answer the one that conducts them.
#pragma once

#include <relaymesh/relaymesh.h>

#include <functional>
#include <memory>

#include "tests/support/child_process.h"
#include "tests/support/process_usage.h"

namespace soak {

using Channel = std::shared_ptr<CORE::MessageChannel>;

inline constexpr wchar_t kNodeQueue[] = L"NodeJobs";

/// Starts the framework with one job worker.
void startAsNodeManager(uint16_t port);
void startAsClient(const std::wstring& queue);

// Each is null while there is no node manager. The channel of a connect is closed when its last copy goes.
Channel sessionChannel();
Channel connectSharedMemory();
Channel connectTcp(uint16_t port);

/// Answers the conductor until that closes the input. Whatever `Member` does not ask by itself goes to `answer`.
void serveConductor(const std::function<std::string(const std::string& question)>& answer = {});

/// Another process, as the conductor sees it. One that does not answer in time fails the soak.
class Member {
public:
    /// The process has been started, and may not be ready yet.
    static Member nodeManager(uint16_t port);
    static Member idleClient(const std::wstring& queue);
    explicit Member(support::ChildProcess process) : process_{std::move(process)} {}

    std::string ask(const std::string& question);
    support::ProcessUsage usage();
    long heldJobs();

    void kill();
    void shutDown();

private:
    support::ChildProcess process_;
};

}  // namespace soak
