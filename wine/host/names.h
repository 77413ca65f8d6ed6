#pragma once

#include "wine/host/interface.h"

namespace standin {

/// Copies a certificate's user principal name, in UTF-8, to `name` and gives its size; 0 when it has none that fits.
RMX_HOST_FUNCTION uint32_t principalNameOf(const HostBytes* certificate, char* name, uint32_t room);

}  // namespace standin
