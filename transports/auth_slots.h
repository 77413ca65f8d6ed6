/// The limit on connections that authenticate at the same time, shared by every listener of the process.
///
/// At most "\Node Manager\MaxAuthenticationThreads" connections authenticate at once. Within that maximum:
/// - remote peers (TCP) together never hold the quarter that is kept for local processes (shared memory);
/// - one remote address, or one local process, holds at most a quarter;
/// - one local user, over all of that user's processes, holds at most a half.
/// A connection that would pass a bound is refused at once, as at the maximum, so that a peer that never finishes its
/// negotiation costs only its own share until the negotiation's time limit frees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "libs/common/process_wide.h"

namespace CORE {

/// Who asks for a slot; its shares are counted by these keys.
struct SlotClaimant {
    /// `address` in numeric form, without the port.
    static SlotClaimant remote(std::wstring address);
    /// `userSid` as text; empty when the client has not said.
    static SlotClaimant local(uint32_t pid, std::wstring userSid);

    bool isRemote = false;
    std::wstring peer;  ///< As the log names it: "remote peer 192.0.2.7", "client process 1234".
    std::wstring user;  ///< "user S-1-5-18"; empty for a remote peer.
};

/// The bounds that the maximum gives.
struct SlotShares {
    static constexpr uint32_t kLocalReserveDivisor = 4;
    static constexpr uint32_t kPeerShareDivisor = 4;
    static constexpr uint32_t kUserShareDivisor = 2;

    explicit SlotShares(uint32_t maximum);

    uint32_t maximum;
    uint32_t remote;  ///< All remote peers together.
    uint32_t peer;    ///< One remote address, or one local process.
    uint32_t user;    ///< One local user.
};

enum class SlotRefusal { None, Maximum, RemoteShare, UserShare, PeerShare };

/// The counts behind the slots. Not locked: the caller holds the channel-list lock.
class AuthSlotTable {
public:
    SlotRefusal take(const SlotClaimant& claimant, const SlotShares& shares);
    /// False when `claimant` holds none.
    bool give(const SlotClaimant& claimant);

    uint32_t taken() const { return taken_; }

private:
    static void countDown(std::map<std::wstring, uint32_t>& counts, const std::wstring& key);

    uint32_t taken_ = 0;
    uint32_t remote_ = 0;
    std::map<std::wstring, uint32_t> peers_;
    std::map<std::wstring, uint32_t> users_;
};

extern ProcessWide<AuthSlotTable> g_authSlots;

/// Takes a slot for `claimant`. False when a bound refuses it, with a warning at most every 15 s for each bound; a
/// share's warning is counted apart for remote peers and local processes.
[[nodiscard]] bool AuthThreadIncrement(const SlotClaimant& claimant);
void AuthThreadDecrement(const SlotClaimant& claimant);

/// Owns one slot, or none.
class AuthSlot {
public:
    AuthSlot() = default;
    AuthSlot(AuthSlot&& other) noexcept : claimant_{std::move(other.claimant_)}, held_{other.held_.exchange(false)} {}
    AuthSlot& operator=(AuthSlot&& other) noexcept {
        release();
        claimant_ = std::move(other.claimant_);
        held_ = other.held_.exchange(false);
        return *this;
    }
    ~AuthSlot() { release(); }

    /// Empty when a bound refuses it.
    [[nodiscard]] static AuthSlot take(SlotClaimant claimant) {
        const bool held = AuthThreadIncrement(claimant);
        return AuthSlot{std::move(claimant), held};
    }

    /// Gives the slot back, and the claimant's names with it, since a channel keeps its slot for its life. Any thread
    /// may call it, any number of times.
    void release() {
        if (held_.exchange(false)) AuthThreadDecrement(std::exchange(claimant_, {}));
    }

    explicit operator bool() const { return held_; }

private:
    AuthSlot(SlotClaimant claimant, bool held) : claimant_{std::move(claimant)}, held_{held} {}

    SlotClaimant claimant_;
    std::atomic<bool> held_{};
};

}  // namespace CORE
