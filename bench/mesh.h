#pragma once

#include <relaymesh/relaymesh.h>

#include <memory>

#include "bench/measure.h"
#include "tests/support/child_process.h"
#include "tests/support/process_usage.h"

namespace bench {

/// A node manager, a service behind it and this process as their client, all with one authentication package.
/// Each of the three has a worker that answers with the request's bag.
/// The ways a client reaches an echo worker of another process.
enum class Way { sharedMemory, direct, tcp };

/// Starts the framework of a process that only asks.
void startClientSide(const wchar_t* name);

/// A checked request over a channel of its own (for `Way::direct`, the one channel of this process to the service) to
/// the mesh whose node manager listens on `port`. Needs startClientSide() or a Mesh in this process.
Action openClient(Way way, uint16_t port, size_t attachmentSize = 0);

class Mesh {
public:
    explicit Mesh(const wchar_t* package);
    ~Mesh();

    // One checked request each, with an attachment of that size. Every action has a channel of its own.
    Action inProcess() const;
    Action overSharedMemory(size_t attachmentSize = 0) const;
    Action overTcp(size_t attachmentSize = 0) const;
    Action overDirectChannel() const;

    Action client(Way way) const { return openClient(way, port_); }
    uint16_t port() const { return port_; }

    support::ProcessUsage nodeManagerUsage();

private:
    uint16_t port_;
    support::ChildProcess nodeManager_;
    support::ChildProcess service_;
};

}  // namespace bench
