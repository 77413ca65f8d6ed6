#include "security/server_tickets.h"

#include <relaymesh/log.h>
#include <relaymesh/product.h>

#include <algorithm>

namespace CORE {

constinit ProcessWide<ServerAuthTickets> g_serverAuthTickets;

namespace {

/// From here on a timeout means "until it is taken".
constexpr uint32_t kNeverExpiresSeconds = 0xFFFFFC17;

DWORD validityMs(uint32_t seconds) {
    if (seconds == 0) {
        const wstr path = productRegPath() + L"\\Authenticate\\TicketTimeoutSeconds";
        seconds = wstr::readRegistryPolicyOverride(path, L"120").toUInt();
    }
    if (seconds >= kNeverExpiresSeconds) return INFINITE;
    return std::min<DWORD>(secondsToMs(seconds), INFINITE - 1);
}

/// The list's reference goes to the caller, so that no timer is destroyed under the lock.
template <class Predicate>
Ref<_authServerTicket> unlistFirst(Predicate wanted) {
    auto& [lock, pending] = *g_serverAuthTickets;
    const coresync hold{lock};
    const auto found = std::ranges::find_if(pending, wanted);
    if (found == pending.end()) return nullptr;
    Ref<_authServerTicket> ticket = std::move(*found);
    pending.erase(found);
    return ticket;
}

}  // namespace

_authServerTicket::_authServerTicket(const wchar_t* ticketText, const wchar_t* valueText, DWORD validMs)
    : expiry{validMs} {
    ticket ^= ticketText;
    value ^= valueText;
}

bool _authServerTicket::TimerCallback() {
    if (unlistFirst([this](const auto& pending) { return pending == this; })) {
        SysMessage(kTrace, L"server authentication ticket timed out");
    }
    return false;
}

void addServerAuthTicket(const wchar_t* ticket, const wchar_t* value, uint32_t timeoutSeconds) {
    if (!ticket || !*ticket) return;
    const DWORD validMs = validityMs(timeoutSeconds);
    const auto pending = makeRef<_authServerTicket>(ticket, value, validMs);
    {
        const coresync hold{g_serverAuthTickets->lock};
        g_serverAuthTickets->pending.push_back(pending);
    }
    if (validMs != INFINITE) pending->StartTimer(validMs);
}

void removeServerAuthTicket(const wchar_t* ticket) {
    if (!ticket || !*ticket) return;
    const std::wstring_view text{ticket};
    std::ignore = unlistFirst([text](const auto& pending) { return pending->ticket.view() == text; });
}

bool takeServerAuthTicket(const wstr& ticket, wstr& value) {
    // The timer may be late, and one that lived through a shutdown of the framework does not come at all.
    const Ref<_authServerTicket> taken = unlistFirst(
        [&](const auto& pending) { return pending->ticket.view() == ticket.view() && !pending->expiry.expired(); });
    if (taken) value = taken->value;
    return static_cast<bool>(taken);
}

}  // namespace CORE
