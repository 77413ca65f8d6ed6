/// Holding responses back until the host polls for them, so that their callbacks run on the host's own thread.
#pragma once

#include <relaymesh/message_filter.h>

namespace CORE {

/// The bag entry by which an asynchronous request asks for its responses to be held back.
inline constexpr wchar_t kPollMarker[] = L"__ispoll__";

/// Puts the responses to marked requests into `MessagingState::heldResponses`; `RouteResponsePolled` delivers them.
class AsyncPollFilter final : public MessageFilter {
public:
    AsyncPollFilter();

    void onRequest(wstr& targetQueue, wstr& hint, PropertyBag& bag, MsgBinary* attachment,
                   MessageChannel*& arrivalChannel, bool wantsResponse, msgtype direction) override;
    void onResponse(wstr& queue, wstr& hint, respType result, PropertyBag& bag, MsgBinary* attachment, bool final,
                    PropertyBag* context, msgtype direction) override;
};

}  // namespace CORE
