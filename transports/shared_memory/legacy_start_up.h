/// Asking for a connection through a section that all clients share, one record at a time. Nothing in a record is
/// vouched for: the negotiation that follows proves who the client is.
#pragma once

#include "transports/shared_memory/rendezvous.h"
#include "transports/shared_memory/share.h"

namespace CORE {

/// The header of a half, with the server's process id and a counter in the place of the flags.
struct ListenerSectionHeader {
    std::atomic<uint32_t> serverPid;
    std::atomic<uint32_t> capacity;
    std::atomic<uint32_t> sequenceCounter;
    std::atomic<uint32_t> recordLength;
};
static_assert(sizeof(ListenerSectionHeader) == sizeof(ShareHeader));

/// The section and its two events, as either side has them.
class shareListener : public coreref {
protected:
    static constexpr uint32_t kSectionSize = 4096;
    static constexpr uint32_t kCapacity = kSectionSize - sizeof(ListenerSectionHeader);

    shareListener(const ServerAddress& address, bool open)
        : section_{mapSection(address.listenerName() + "shared", kSectionSize, open, address.global, nullptr)},
          share_{address.listenerName(), section_->address(), address.global, 0, nullptr} {}

    ListenerSectionHeader& header() const { return *static_cast<ListenerSectionHeader*>(section_->address()); }

    const Ref<coreshared> section_;
    share share_;
};

/// The event whose existence tells clients that the server reads the record with a version and a SID.
inline mstr extendedRecordMarkerName(const ServerAddress& address) {
    return address.listenerName() + "eventNew";
}

class shareListenerServer final : public shareListener {
public:
    /// Throws `coreException`, also when another process listens already.
    explicit shareListenerServer(const ServerAddress& address);

    /// Serves one record after the other until stop().
    void recv();
    void stop();

private:
    std::optional<Bytes> takeRecord();
    void serve(ByteView record) const;

    const ServerAddress address_;
    const coreevent listenMarker_;
    std::optional<coreevent> extendedRecordMarker_;
    std::atomic<bool> stopped_{};
};

/// Throws `coreException` when the record cannot be delivered.
Initiated legacyInitiateConnect(const ServerAddress& server);

}  // namespace CORE
