#pragma once

#include <relaymesh/corestring.h>
#include <relaymesh/property_bag.h>

#include <optional>

#include "security/auth_channel.h"
#include "workers/worker.h"

namespace CORE {

/// One operation that the peer of an incoming channel wants, as the rules of the authorisation see it.
struct AccessRequest {
    AuthChannel& auth() const { return AuthChannel::of(channel); }

    MessageChannel& channel;
    const Worker* worker;  ///< That the message would reach; null when there is none.
    const wstr& queue;     ///< The worker's own name, whatever the peer's spelling; without a worker, as it was sent.
    const wstr& hint;
    const PropertyBag& bag;
    bool onBehalf;  ///< The process would post it for the peer, as a message of its own.
};

// The rules that have files of their own. Both are applied while the peer is impersonated.

/// Asks "qv_admin" whether the peer holds the permission, once for each channel.
[[nodiscard]] bool authorizeByPermission(const AccessRequest& request, const wchar_t* permission);

/// The peer may do what it can read the registry key of. Nothing when no key speaks for the request.
[[nodiscard]] std::optional<bool> authorizeByRegistry(const AccessRequest& request);

}  // namespace CORE
