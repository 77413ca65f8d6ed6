// Reading and writing binary forms. Neither class cares about alignment.
#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <cstring>
#include <span>
#include <type_traits>
#include <vector>

namespace CORE {

using ByteView = std::span<const uint8_t>;
using ByteSpan = std::span<uint8_t>;
using Bytes = std::vector<uint8_t>;

inline ByteView byteView(const void* data, size_t size) noexcept {
    return {static_cast<const uint8_t*>(data), size};
}

template <std::integral T>
constexpr T swapBytes(T value) noexcept {
    if constexpr (sizeof(T) == 8) return static_cast<T>(__builtin_bswap64(static_cast<uint64_t>(value)));
    if constexpr (sizeof(T) == 4) return static_cast<T>(__builtin_bswap32(static_cast<uint32_t>(value)));
    if constexpr (sizeof(T) == 2) return static_cast<T>(__builtin_bswap16(static_cast<uint16_t>(value)));
    return value;
}

/// The reader of bytes from outside. A read past the end gives zero or an empty view and marks the reader as failed,
/// as does every read after it: read a whole structure, then ask `failed()` once.
class ByteReader {
public:
    explicit ByteReader(ByteView bytes) noexcept : rest_{bytes} {}

    ByteView take(uint64_t size) noexcept {
        if (size > rest_.size()) {
            fail();
            return {};
        }
        const ByteView taken = rest_.first(size);
        rest_ = rest_.subspan(size);
        return taken;
    }

    ByteView takeRest() noexcept { return take(rest_.size()); }
    void skip(uint64_t size) noexcept { take(size); }

    /// A number or a plain record as it lies in memory.
    template <class T>
        requires std::is_trivially_copyable_v<T>
    T littleEndian() noexcept {
        T value{};
        if (const ByteView bytes = take(sizeof(T)); !bytes.empty()) std::memcpy(&value, bytes.data(), sizeof(T));
        return value;
    }

    template <std::integral T>
    T bigEndian() noexcept {
        return swapBytes(littleEndian<T>());
    }

    void fail() noexcept {
        failed_ = true;
        rest_ = {};
    }

    bool failed() const noexcept { return failed_; }
    bool atEnd() const noexcept { return rest_.empty(); }
    size_t remaining() const noexcept { return rest_.size(); }

private:
    ByteView rest_;
    bool failed_ = false;
};

/// Fills a buffer that the caller has sized. A write past the end writes nothing and marks the writer as failed.
class ByteWriter {
public:
    explicit ByteWriter(ByteSpan buffer) noexcept : rest_{buffer} {}

    /// The next `size` bytes, for the caller to fill.
    ByteSpan reserve(uint64_t size) noexcept {
        if (size > rest_.size()) {
            failed_ = true;
            rest_ = {};
            return {};
        }
        const ByteSpan reserved = rest_.first(size);
        rest_ = rest_.subspan(size);
        return reserved;
    }

    void put(ByteView bytes) noexcept {
        if (const ByteSpan to = reserve(bytes.size()); !to.empty()) std::memcpy(to.data(), bytes.data(), to.size());
    }

    void zeros(size_t size) noexcept { std::ranges::fill(reserve(size), uint8_t{0}); }

    template <class T>
        requires std::is_trivially_copyable_v<T>
    void littleEndian(const T& value) noexcept {
        put(byteView(&value, sizeof(T)));
    }

    template <std::integral T>
    void bigEndian(T value) noexcept {
        littleEndian(swapBytes(value));
    }

    bool failed() const noexcept { return failed_; }
    size_t remaining() const noexcept { return rest_.size(); }

private:
    ByteSpan rest_;
    bool failed_ = false;
};

}  // namespace CORE
