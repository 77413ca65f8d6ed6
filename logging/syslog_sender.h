/// A copy of the log as UDP datagrams to a syslog server.
#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/coresync.h>

#include "libs/common/unique.h"

namespace CORE {

/// Any thread may send. The destination is changed by one thread at a time.
class SyslogSender {
public:
    SyslogSender() = default;
    SyslogSender(const SyslogSender&) = delete;
    SyslogSender& operator=(const SyslogSender&) = delete;
    ~SyslogSender();

    /// Closes the present destination and opens the one that "Level|Host|Port" names, if any. Returns what is wrong
    /// with it, for the caller to log when it can; syslog then stays off.
    [[nodiscard]] wstr parseSyslogSendSpec(wstr spec);

    void sendSyslogDatagram(const wstr& line);

private:
    struct Destination;

    [[nodiscard]] wstr open(const Destination& destination);
    void replaceSocket(UniqueSocket socket, int32_t minimumLevel);

    bool socketsStarted_ = false;

    corecritsec lock_;  ///< Guards all that follows.
    UniqueSocket socket_;
    mstr headerInsert_;
};

}  // namespace CORE
