#pragma once

// One-shot tickets: a server that expects a client hands it a ticket by some path that it trusts, and admits the first
// "TICKETSSL" connection that shows it. Any thread may call these.

#include <relaymesh/corestring.h>
#include <relaymesh/coresync.h>
#include <relaymesh/coretimer.h>
#include <relaymesh/ref.h>

#include <cstdint>
#include <vector>

#include "libs/common/process_wide.h"
#include "libs/common/runtime/deadline.h"

namespace CORE {

/// A ticket that waits for its client. Its timer takes it off the list.
class _authServerTicket final : public coretimer {
public:
    _authServerTicket(const wchar_t* ticketText, const wchar_t* valueText, DWORD validMs);

    bool TimerCallback() override;

    wstr ticket;
    wstr value;  ///< For the client that shows the ticket.
    const Deadline expiry;
};

struct ServerAuthTickets {
    corecritsec lock;
    std::vector<Ref<_authServerTicket>> pending;  ///< The oldest first.
};

extern ProcessWide<ServerAuthTickets> g_serverAuthTickets;

/// A timeout of 0 is the configured one. An empty ticket adds nothing; one that is added twice can be taken twice.
void addServerAuthTicket(const wchar_t* ticket, const wchar_t* value, uint32_t timeoutSeconds);

void removeServerAuthTicket(const wchar_t* ticket);

/// Uses a pending ticket up and hands out its value. False when there is none with exactly this text.
[[nodiscard]] bool takeServerAuthTicket(const wstr& ticket, wstr& value);

}  // namespace CORE
