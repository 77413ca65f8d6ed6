#pragma once

#include <relaymesh/channel_types.h>
#include <relaymesh/property_bag.h>
#include <relaymesh/ref.h>

namespace CORE {

/// What a transport is told of the channel to open. A text that is not wanted is null; all are borrowed for the call.
struct ConnectRequest {
    channelTypes type = channelTypes::sharedMemory;
    const wchar_t* user = nullptr;
    const wchar_t* credential = nullptr;  ///< The password, or what else the package takes in its place.
    const wchar_t* machine = nullptr;     ///< Null for this one.
    const wchar_t* domain = nullptr;
    const wchar_t* ticket = nullptr;
    const wchar_t* secondTicket = nullptr;
    const wchar_t* packages = nullptr;   ///< A list with commas, in place of the configured one.
    unsigned short port = 0;             ///< 0 for the configured one.
    const PropertyBag* setup = nullptr;  ///< For the package.
    bool notify = true;                  ///< Raise the connection callbacks for the channel.
    bool quiet = false;                  ///< An earlier attempt failed, and this one need not log the same again.
};

/// Opens and authenticates a channel. Null, with the reason in `error` if that is given, when it cannot.
using Connector = Ref<MessageChannel> (*)(const ConnectRequest& request, channelErrorTypes* error);

[[nodiscard]] inline const wchar_t* noneIfEmpty(const wchar_t* text) {
    return text && *text ? text : nullptr;
}

}  // namespace CORE
