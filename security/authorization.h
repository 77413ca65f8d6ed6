#pragma once

// Which queues and operations the peer of an incoming channel may use. docs/security.md lists the rules in their order.
// These functions impersonate the peer while they decide and may wait for "qv_admin", so call them with no lock held
// and from a thread that is not impersonating.

#include <relaymesh/corestring.h>
#include <relaymesh/message.h>
#include <relaymesh/property_bag.h>

namespace CORE {

/// Whether a message that has arrived may be delivered. A routed target passes: whoever takes the route off in this
/// process asks again about what remains.
[[nodiscard]] bool authorizeMessage(const Message& message);

/// Whether the sender of `request` may have this process post `body` to `queue` for it. The post is judged as if the
/// sender had made it. It will arrive as the process's own, so a route is refused, and so is an operation that is open
/// to all only because it examines its sender.
[[nodiscard]] bool authorizePostOnBehalf(const Message& request, const wstr& queue, const wstr& hint,
                                         const PropertyBag& body);

/// Whether even an administrator needs a permission from "qv_admin" for this queue.
[[nodiscard]] bool isPermissionQueue(const wstr& queue);

}  // namespace CORE
