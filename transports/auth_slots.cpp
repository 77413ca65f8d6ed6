#include "transports/auth_slots.h"

#include <relaymesh/log.h>

#include <algorithm>
#include <array>
#include <optional>

#include "workers/framework.h"

namespace CORE {

constinit ProcessWide<AuthSlotTable> g_authSlots;

namespace {

constexpr ULONGLONG kWarningIntervalMs = 15000;

// Guarded by the channel-list lock: one for each kind of refusal, and those of a share for remote peers and local
// processes apart. The maximum is one warning whoever reaches it.
constinit std::array<std::array<std::optional<ULONGLONG>, 5>, 2> g_lastWarnings;

bool warningIsDue(SlotRefusal refusal, const SlotClaimant& claimant) {
    const bool ofRemote = claimant.isRemote && refusal != SlotRefusal::Maximum;
    std::optional<ULONGLONG>& last = g_lastWarnings.at(ofRemote).at(static_cast<size_t>(refusal));
    const ULONGLONG now = GetTickCount64();
    if (last && now - *last <= kWarningIntervalMs) return false;
    last = now;
    return true;
}

void warn(SlotRefusal refusal, const SlotClaimant& claimant, const SlotShares& shares) {
    switch (refusal) {
        case SlotRefusal::None: return;
        case SlotRefusal::Maximum: return SysMessage(kWarn, L"rmx channel server: Max AuthThreads running");
        case SlotRefusal::RemoteShare:
            return SysMessage(kWarn, L"rmx channel server: Remote peers hold their %u AuthThreads, %s refused",
                              shares.remote, claimant.peer);
        case SlotRefusal::UserShare:
            return SysMessage(kWarn, L"rmx channel server: %s holds its %u AuthThreads, %s refused", claimant.user,
                              shares.user, claimant.peer);
        case SlotRefusal::PeerShare:
            return SysMessage(kWarn, L"rmx channel server: %s holds its %u AuthThreads, refused", claimant.peer,
                              shares.peer);
    }
}

uint32_t countOf(const std::map<std::wstring, uint32_t>& counts, const std::wstring& key) {
    const auto found = counts.find(key);
    return found != counts.end() ? found->second : 0;
}

}  // namespace

SlotClaimant SlotClaimant::remote(std::wstring address) {
    return {.isRemote = true, .peer = L"remote peer " + address};
}

SlotClaimant SlotClaimant::local(uint32_t pid, std::wstring userSid) {
    return {.peer = L"client process " + std::to_wstring(pid), .user = L"user " + userSid};
}

SlotShares::SlotShares(uint32_t maximum)
    : maximum{maximum},
      remote{maximum - maximum / kLocalReserveDivisor},
      peer{std::max(maximum / kPeerShareDivisor, 1u)},
      user{std::max(maximum / kUserShareDivisor, 1u)} {}

SlotRefusal AuthSlotTable::take(const SlotClaimant& claimant, const SlotShares& shares) {
    if (taken_ >= shares.maximum) return SlotRefusal::Maximum;
    if (claimant.isRemote && remote_ >= shares.remote) return SlotRefusal::RemoteShare;
    if (!claimant.isRemote && countOf(users_, claimant.user) >= shares.user) return SlotRefusal::UserShare;
    if (countOf(peers_, claimant.peer) >= shares.peer) return SlotRefusal::PeerShare;

    ++taken_;
    if (claimant.isRemote) ++remote_;
    if (!claimant.isRemote) ++users_[claimant.user];
    ++peers_[claimant.peer];
    return SlotRefusal::None;
}

bool AuthSlotTable::give(const SlotClaimant& claimant) {
    if (taken_ == 0 || !peers_.contains(claimant.peer)) return false;
    --taken_;
    if (claimant.isRemote) --remote_;
    if (!claimant.isRemote) countDown(users_, claimant.user);
    countDown(peers_, claimant.peer);
    return true;
}

void AuthSlotTable::countDown(std::map<std::wstring, uint32_t>& counts, const std::wstring& key) {
    const auto found = counts.find(key);
    if (found != counts.end() && --found->second == 0) counts.erase(found);
}

bool AuthThreadIncrement(const SlotClaimant& claimant) {
    const SlotShares shares{framework().maxAuthenticationThreads};
    SlotRefusal refusal;
    bool due;
    {
        const coresync lock{g_messaging->channelListLock};
        refusal = g_authSlots->take(claimant, shares);
        due = refusal != SlotRefusal::None && warningIsDue(refusal, claimant);
    }
    if (due) warn(refusal, claimant, shares);
    return refusal == SlotRefusal::None;
}

void AuthThreadDecrement(const SlotClaimant& claimant) {
    bool given;
    {
        const coresync lock{g_messaging->channelListLock};
        given = g_authSlots->give(claimant);
    }
    if (!given) SysMessage(kError, L"RMX AuthThreadDecrement WHEN NO THREAD");
}

}  // namespace CORE
