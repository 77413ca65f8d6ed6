/// One direction of a shared-memory link: a header, room for one block, and the two events that pass the room back and
/// forth between its one writer and its one reader.
///
/// The other process can write every byte at any moment. So a field is read once, and no bound is taken from it.
#pragma once

#include <relaymesh/coreshared.h>
#include <relaymesh/corestring.h>
#include <relaymesh/coresync.h>
#include <relaymesh/ref.h>

#include <atomic>
#include <cstdint>

#include "libs/common/unique.h"

namespace CORE {

enum ShareFlags : uint32_t {
    kShareAccepted = 1,      ///< On the empty block by which the server admits the client.
    kShareClosed = 2,        ///< Final.
    kSharePartialReads = 4,  ///< The reader has consumed the block, and can take several pieces out of one.
};

struct ShareHeader {
    std::atomic<uint32_t> clientPid;  ///< 0: there is nobody to write to.
    std::atomic<uint32_t> capacity;
    std::atomic<uint32_t> flags;
    std::atomic<uint32_t> length;
};
static_assert(sizeof(ShareHeader) == 16);

/// Opens or creates a section. Throws `coreException`, also for an existing one of fewer than `size` bytes.
[[nodiscard]] Ref<coreshared> mapSection(const mstr& name, uint32_t size, bool open, bool global,
                                         SECURITY_ATTRIBUTES* attributes);

/// A wait that fails leaves ERROR_CONNECTION_ABORTED or ERROR_SERVICE_REQUEST_TIMEOUT as the last error.
class share : public coreref {
public:
    /// Creates or opens the two events of `name`; throws `coreException`. `ownFlags` go into the header with every
    /// recvDone(). The memory at `half` must outlive the object.
    share(const mstr& name, void* half, bool global, uint32_t ownFlags, SECURITY_ATTRIBUTES* attributes);

    /// From now on the end of that process ends every wait. 0 names the header's. Throws `coreException`.
    void openPeer(uint32_t pid = 0);

    /// Until this is called, the framework's shutdown ends every wait too: nobody else knows yet of a link to close.
    void outlastShutdown() { yieldsToShutdown_ = false; }

    [[nodiscard]] bool waitData(DWORD timeoutMs);
    [[nodiscard]] bool waitFree(DWORD timeoutMs);
    void signalData() { eventStart_.unlock(); }
    void recvDone();

    ShareHeader& header() const { return *half_; }
    uint8_t* data() const { return reinterpret_cast<uint8_t*>(half_ + 1); }
    bool hasFlag(ShareFlags flag) const { return (half_->flags & flag) != 0; }

    HANDLE dataEvent() const { return eventStart_.getEvent(); }
    HANDLE freeEvent() const { return eventStop_.getEvent(); }
    HANDLE peerProcess() const { return peerProcess_.get(); }

    /// Somebody else had created one of the events.
    bool existed() const { return eventStart_.existed() || eventStop_.existed(); }

private:
    enum class Woken { Event, PeerEnded, Timeout, Interrupted };

    Woken wait(HANDLE event, DWORD timeoutMs) const;

    ShareHeader* const half_;
    coreevent eventStart_;
    coreevent eventStop_;
    UniqueHandle peerProcess_;
    const mstr name_;
    const uint32_t ownFlags_;
    std::atomic<bool> yieldsToShutdown_{true};
};

}  // namespace CORE
