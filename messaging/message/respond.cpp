// Making the response to a request.
#include <relaymesh/log.h>
#include <relaymesh/message.h>

#include <functional>
#include <string_view>

#include "messaging/channel/message_channel.h"
#include "messaging/filters/filter_run.h"
#include "messaging/filters/test_data.h"
#include "messaging/messaging_state.h"

namespace CORE {
namespace {

/// The key in the first "[[key]" that follows a route; empty when there is none.
std::wstring_view backtrackKey(std::wstring_view responseQueue) {
    constexpr std::wstring_view kMarker = L"][[";
    const size_t marker = responseQueue.find(kMarker);
    if (marker == std::wstring_view::npos) return {};
    const std::wstring_view behindMarker = responseQueue.substr(marker + kMarker.size());
    const size_t end = behindMarker.find(L']');
    return end == std::wstring_view::npos ? std::wstring_view{} : behindMarker.substr(0, end);
}

std::unique_ptr<RouteBacktrack> takeBacktrack(MessageChannel& channel, std::wstring_view key) {
    const coresync lock{g_messaging->channelListLock};
    const auto entry = channel.backtracks.find(key);
    if (entry == channel.backtracks.end()) return nullptr;
    return std::move(channel.backtracks.extract(entry).mapped());
}

bool liesWithin(const MsgBinary& part, const MsgBinary& whole) {
    constexpr std::less_equal<const uint8_t*> notAfter;
    return notAfter(whole.data, part.data) && notAfter(part.data + part.size, whole.data + whole.size);
}

/// A final response takes the request's tags. A fragment gets a copy, since it may be written while the request goes
/// on.
Ref<PropertyBag> passOn(Ref<PropertyBag>& tags, bool final) {
    if (final || !tags) return std::move(tags);
    return makeRef<PropertyBag>(*tags);
}

}  // namespace

void Message::Respond(respType result, const PropertyBag* response, bool final, MsgBinary* binary, const bool* detach) {
    if (forwarded && sendChannel_) repairBacktrack();

    auto answer = std::make_unique<Message>(final ? MessageKind::Response : MessageKind::ResponseFragment);
    answer->queue = queue;
    answer->correlationId = id;
    answer->SetRespType(result);
    const bool attached = !binary || attachToResponse(*answer, *binary, detach);
    if (!attached || (response && !answer->CopyBag(*response))) {
        // A lost fragment ends the request too: what followed it would pass for a whole answer.
        answer->kind = MessageKind::Response;
        answer->ReduceTo(respType::SizeTooBig);
    }
    answer->sendChannel_ = channel_;
    answer->ownTags = passOn(ownTags, final);
    answer->tags = passOn(tags, final);
    answer->diagnosticContext = diagnosticContext;

    const bool isStillOurs = RunResponseFilters(answer, false);
    if (testData) endTestDataOf(*this);
    if (isStillOurs) RouteMessage(std::move(answer));
}

void Message::AnswerWith(respType result) {
    if (IsRequest()) Respond(result);
}

/// The request was addressed for the next hop and did not get there, so its response must not retrace that hop.
void Message::repairBacktrack() {
    const wstr responseQueue = GetResponseQueue();
    const auto record = takeBacktrack(*sendChannel_, backtrackKey(responseQueue.view()));
    if (!record) return;
    SysMessage(kDebug, L"Onward routing send failed, fix backtrack from '%s' to '%s'", queue, record->queue);
    queue = record->queue;
}

bool Message::attachToResponse(Message& response, MsgBinary& binary, const bool* detach) {
    if (detach) return response.SetAttachment(binary, *detach);

    std::unique_ptr<MsgBinary> given{&binary};
    if (!given->owned) {
        // Borrowed bytes may stay where they are only in the received packet, once the request is done with that.
        if (response.kind != MessageKind::Response || !packetBuffer || !liesWithin(*given, *packetBuffer)) {
            return response.SetAttachment(*given, false);
        }
        response.packetBuffer = std::move(packetBuffer);
        if (attachment && !attachment->owned) attachment.reset();
    }
    response.attachment = std::move(given);
    return true;
}

}  // namespace CORE
