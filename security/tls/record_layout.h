/// How much a TLS record adds in front of its data and behind it, worked out from what was negotiated.
#pragma once

#include <relaymesh/api.h>
#include <schannel.h>
#include <sspi.h>

#include <cstdint>
#include <optional>

namespace CORE {

struct RecordLayout {
    uint32_t header = 0;
    uint32_t trailer = 0;

    bool operator==(const RecordLayout&) const = default;
};

/// Never less than the platform asks for in `sizes`. Nothing for a protocol that is not known here. Logs what was
/// negotiated.
[[nodiscard]] std::optional<RecordLayout> recordLayoutOf(const SecPkgContext_ConnectionInfo& connection,
                                                         const SecPkgContext_StreamSizes& sizes);

}  // namespace CORE
