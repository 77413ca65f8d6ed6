#pragma once

namespace CORE {

/// Registers "TICKETSSL" and "CERTSSL", unless they are there already.
void addTlsPackages();

}  // namespace CORE
