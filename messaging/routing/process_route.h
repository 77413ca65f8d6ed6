#pragma once

#include <relaymesh/channel_types.h>
#include <relaymesh/corestring.h>
#include <relaymesh/ref.h>

#include <cstdint>
#include <optional>

namespace CORE {

/// A route to a process of this machine: "exe\session", "exe\session\pid", or "\worker" for the one that owns a worker.
struct ProcessRoute {
    /// Nothing for a route without a backslash, which names a machine.
    static std::optional<ProcessRoute> parse(const wstr& route);

    bool namesWorker() const { return exe.empty(); }

    /// Never true of a process that stands for its machine.
    bool namesThisProcess() const;

    bool namesPeerOf(const MessageChannel& channel) const;

    /// The channel to the process; null when there is none.
    Ref<MessageChannel> findChannel() const;

    wstr exe;
    wstr worker;
    uint32_t session = 0;
    uint32_t pid = 0;  ///< 0 for any.
};

}  // namespace CORE
