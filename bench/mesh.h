#pragma once

#include <relaymesh/relaymesh.h>

#include <memory>

#include "bench/measure.h"
#include "tests/support/child_process.h"
#include "tests/support/process_usage.h"

namespace bench {

/// A node manager, a service behind it and this process as their client, all with one authentication package.
/// Each of the three has a worker that answers with the request's bag.
class Mesh {
public:
    explicit Mesh(const wchar_t* package);
    ~Mesh();

    // One checked request each, with an attachment of that size. Every action has a channel of its own.
    Action inProcess() const;
    Action overSharedMemory(size_t attachmentSize = 0) const;
    Action overTcp(size_t attachmentSize = 0) const;
    Action overDirectChannel() const;

    support::ProcessUsage nodeManagerUsage();

private:
    Action connected(CORE::channelTypes type, size_t attachmentSize) const;

    uint16_t port_;
    support::ChildProcess nodeManager_;
    support::ChildProcess service_;
};

}  // namespace bench
