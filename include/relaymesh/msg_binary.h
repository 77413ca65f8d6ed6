/// MsgBinary, the byte buffer in which attachments, packets, authentication tokens and key blobs travel.
///
/// Layer: common
/// Ownership: a buffer either owns its bytes, which then come from `malloc`, or borrows bytes that must outlive it.
/// Threading: not synchronised; a buffer belongs to one thread at a time.
#pragma once

#include <relaymesh/api.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace CORE {

/// Nothing here throws: exhausted memory shows as `false`, or as an empty buffer after construction.
class RMX_API MsgBinary {
public:
    /// An empty, owning buffer.
    MsgBinary() noexcept = default;

    /// With `copy`, owns a private copy of the bytes. Without, refers to them, and frees them in the end if `own`.
    MsgBinary(const void* source, size_t count, bool copy, bool own = false, bool wipeBytes = false) noexcept;

    /// Moving is `take`, except that the wipe mark follows the bytes.
    MsgBinary(MsgBinary&& other) noexcept;
    MsgBinary& operator=(MsgBinary&& other) noexcept;

    virtual ~MsgBinary();

    /// Gives up the old bytes and takes new ones as the constructor does. `wipeBytes` raises the wipe mark, for the old
    /// bytes too, and never lowers it. A source inside the owned bytes is always copied. On failure the buffer is
    /// empty.
    bool set(const void* source, size_t count, bool copy, bool own = false, bool wipeBytes = false) noexcept;

    /// Adds bytes at the end; a borrowing buffer becomes an owning copy first. On failure nothing changes.
    bool append(const void* source, size_t count) noexcept;

    /// Sets the size; added bytes are not initialised. A borrowing buffer becomes an owning copy first. On failure
    /// nothing changes.
    bool resize(size_t count) noexcept;

    /// Gives up the bytes and leaves the buffer empty and owning. The wipe mark stays.
    void clear() noexcept;

    /// Gives up the old bytes and takes over `other`'s, owned or borrowed as they are there. `other` is left empty and
    /// owning. Each buffer keeps its own wipe mark.
    void take(MsgBinary& other) noexcept;

    [[nodiscard]] bool empty() const noexcept { return size == 0; }
    [[nodiscard]] std::span<uint8_t> bytes() noexcept { return {data, size}; }
    [[nodiscard]] std::span<const uint8_t> bytes() const noexcept { return {data, size}; }

    bool owned = true;        ///< The bytes are freed when the buffer is destroyed or given new content.
    bool wipe = false;        ///< Owned bytes are zeroed before they are freed or moved.
    uint8_t* data = nullptr;  ///< Null when empty.
    size_t size = 0;
};

}  // namespace CORE
