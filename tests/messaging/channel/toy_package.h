#pragma once

#include <relaymesh/auth_package.h>

#include <cstdint>
#include <vector>

namespace support {

/// A package of any shape: it flips bits, and fills its header and trailer with a checksum that it verifies.
/// In the default shape it changes nothing, so a scripted peer can speak it.
class ToyPackage final : public CORE::AuthPackage {
public:
    struct Shape {
        uint8_t key = 0;
        int header = 0;
        int trailer = 0;
        int maxChunk = -1;
        bool announcesHeaderAsTrailer = false;  ///< As Kerberos does.
        bool impersonates = false;              ///< As the process's own user, who is an administrator.
    };

    static constexpr wchar_t kName[] = L"TOY";

    /// For the channels that are opened from now on.
    static void use(const Shape& shape) {
        next_ = shape;
        AddAuthPackage(kName, []() -> AuthPackage* { return new ToyPackage; });
    }

    bool serverSetup(bool& done) override { return done = true; }
    bool serverStep(CORE::MsgBinary&, CORE::MsgBinary&, bool&) override { return false; }
    bool clientSetup(const wchar_t*, const wchar_t*, const wchar_t*) override { return true; }
    bool clientStep(CORE::MsgBinary*, CORE::MsgBinary&, bool& done) override { return done = true; }

    void getCapabilities(CORE::PropertyBag& out) override {
        const int header = shape_.announcesHeaderAsTrailer ? 0 : shape_.header;
        out.addInt(L"cbHeader", header);
        out.addInt(L"cbTrailer", shape_.header - header + shape_.trailer);
        if (shape_.maxChunk != -1) out.addInt(L"maxDataChunkSize", shape_.maxChunk);
    }

    bool wrap(CORE::MsgBinary& data, CORE::MsgBinary* header, CORE::MsgBinary* trailer) override {
        if (data.size > static_cast<size_t>(shape_.maxChunk)) return false;
        seal_.assign(std::max(shape_.header, shape_.trailer), flip(data.bytes()));
        return header->set(seal_.data(), shape_.header, false) && trailer->set(seal_.data(), shape_.trailer, false);
    }

    bool unwrap(CORE::MsgBinary& data, CORE::MsgBinary* plain) override {
        const size_t overhead = shape_.header + shape_.trailer;
        if (data.size < overhead) return false;
        const auto payload = data.bytes().subspan(shape_.header, data.size - overhead);
        const auto isSeal = [seal = flip(payload)](uint8_t byte) { return byte == seal; };
        return std::ranges::all_of(data.bytes().first(shape_.header), isSeal) &&
               std::ranges::all_of(data.bytes().last(shape_.trailer), isSeal) &&
               plain->set(payload.data(), payload.size(), false);
    }

    /// The `what` of `QueryAuthInfo` that the package answers with facts of its own: that `what`, and its key.
    static constexpr int kQueryShape = 7;

    void queryInfo(int what, CORE::PropertyBag& out) override {
        if (what != kQueryShape) return;
        out.addInt(L"asked", what);
        out.addInt(L"key", shape_.key);
    }

    bool canImpersonate() override { return shape_.impersonates; }
    bool Impersonate() override { return shape_.impersonates && ImpersonateSelf(SecurityImpersonation); }
    void RevertToSelf() override { ::RevertToSelf(); }

private:
    /// Returns a checksum that the flipping does not change.
    uint8_t flip(std::span<uint8_t> bytes) const {
        uint8_t sum = 0;
        for (uint8_t& byte : bytes) {
            sum += std::min<uint8_t>(byte, byte ^ shape_.key);
            byte ^= shape_.key;
        }
        return sum;
    }

    static Shape next_;
    const Shape shape_ = next_;
    std::vector<uint8_t> seal_;
};

inline constinit ToyPackage::Shape ToyPackage::next_;

}  // namespace support
