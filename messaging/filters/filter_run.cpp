#include "messaging/filters/filter_run.h"

#include <relaymesh/log.h>
#include <relaymesh/message_filter.h>

#include <ranges>

#include "libs/common/runtime/fault_guard.h"
#include "libs/common/scope_exit.h"
#include "messaging/filters/filter_registry.h"
#include "messaging/filters/test_data.h"

namespace CORE {
namespace {

using Direction = MessageFilter::msgtype;

// The entries of a filter's tag.
constexpr wchar_t kTagQueue[] = L"queue";
constexpr wchar_t kTagHint[] = L"hint";
constexpr wchar_t kTagContext[] = L"context";

class FilterRun;

constinit thread_local FilterRun* t_currentRun = nullptr;

/// The message that this thread is showing to the filters. Runs nest when a callback sends or answers.
class FilterRun {
public:
    FilterRun(Message& shown, const RouteBacktrack* forwardedWith)
        : message{shown}, backtrack{forwardedWith}, outer{std::exchange(t_currentRun, this)} {}
    ~FilterRun() { t_currentRun = outer; }
    FilterRun(const FilterRun&) = delete;
    FilterRun& operator=(const FilterRun&) = delete;

    /// Calls `callback(filter, attachment)`, unless the filter is going away. False when it threw or faulted.
    template <class Callback>
    bool call(FilterRecord& record, Callback callback) {
        const FilterRegistry::Call admitted{record};
        if (!admitted) return true;

        MsgBinary none;
        MsgBinary& shown = message.attachment ? *message.attachment : none;
        const uint8_t* const shownBytes = shown.data;
        filter = &record;
        const bool returned = runGuarded([&] { callback(record.owner, &shown); });
        filter = nullptr;
        if (!returned) {
            SysMessage(kWarn, L"Filter: '%s' caused EXCEPTION", record.name);
            return false;
        }
        // Bytes that the filter has only lent would not last as long as the message.
        const bool mustAdopt = !consumed && shown.data != shownBytes && (&shown == &none || !shown.owned);
        return !mustAdopt || message.SetAttachment(shown, true);
    }

    /// A forwarded request is already addressed for the next hop; its answer takes the way by which it came.
    void answer(respType result, const PropertyBag* bag, bool final, MsgBinary* binary, bool detach) {
        wstr onward = backtrack ? std::exchange(message.queue, backtrack->queue) : message.queue;
        const ScopeExit restore{[&] { message.queue = std::move(onward); }};
        message.Respond(result, bag, final, binary, &detach);
    }

    void consume(respType result, const PropertyBag* bag = nullptr, MsgBinary* binary = nullptr, bool detach = false) {
        if (!std::exchange(consumed, true) && message.IsRequest()) answer(result, bag, true, binary, detach);
    }

    Message& message;
    const RouteBacktrack* const backtrack;
    FilterRun* const outer;
    const FilterRecord* filter = nullptr;  ///< whose callback is running
    bool consumed = false;
    ResponseTaker taker = nullptr;
};

/// The thread's run, if it shows a request that has no final answer yet.
FilterRun* openRequestRun() {
    FilterRun* run = t_currentRun;
    return run && !run->consumed && run->message.IsRequest() ? run : nullptr;
}

Direction directionOfRequest(const Message& request, bool routed) {
    if (routed) return MessageFilter::bypassRouted;
    if (request.GetSenderChannel()) return MessageFilter::RemoteToLocal;
    return request.GetSendChannel() ? MessageFilter::LocalToRemote : MessageFilter::LocalToLocal;
}

Direction directionOfAnswered(const Message& response, bool routed) {
    if (routed) return MessageFilter::bypassRouted;
    if (response.GetChannel()) return MessageFilter::LocalToRemote;
    return response.GetSendChannel() ? MessageFilter::RemoteToLocal : MessageFilter::LocalToLocal;
}

void showRequest(FilterRun& run, FilterRecord& record, wstr& target, Direction direction) {
    Message& message = run.message;
    wstr hint = message.hint;
    // A post that lost its closing channel is shown with it, as its peer's, and goes on without it unless the filter
    // chooses another.
    MessageChannel* const sender = message.GetSenderChannel();
    MessageChannel* arrival = sender;
    const bool succeeded = run.call(record, [&](MessageFilter& filter, MsgBinary* attachment) {
        filter.onRequest(target, hint, message.bag, attachment, arrival, message.IsRequest(), direction);
    });
    if (!succeeded) run.consume(respType::Error);
    if (run.consumed) return;

    message.hint = std::move(hint);
    if (arrival != sender) message.SetChannel(arrival);
    if (target.view() != message.GetTargetQueue().view()) message.SetTargetQueue(target);
}

void showResponse(FilterRun& run, FilterRecord& record, const PropertyBag& tag, Direction direction) {
    Message& response = run.message;
    wstr queue = tag.get(kTagQueue, L"");
    wstr hint = tag.get(kTagHint, L"");
    PropertyBag context = tag.getBag(kTagContext);
    const bool succeeded = run.call(record, [&](MessageFilter& filter, MsgBinary* attachment) {
        filter.onResponse(queue, hint, response.GetRespType(), response.bag, attachment,
                          response.kind == MessageKind::Response, tag.isBag(kTagContext) ? &context : nullptr,
                          direction);
    });
    if (!succeeded) response.ReduceTo(respType::Error);
}

}  // namespace

bool RunRequestFilters(Message& message, const RouteBacktrack* record) {
    const bool endsHere = !record && !message.GetSendChannel();
    if (!acceptTestData(message, endsHere) && answerFromTestData(message)) return false;

    if (message.filtersRan || !(message.IsRequest() || message.kind == MessageKind::Post)) return true;
    const auto filters = g_filters->snapshot();
    if (!filters) return true;

    const Direction direction = directionOfRequest(message, record != nullptr);
    wstr target = message.GetTargetQueue();
    FilterRun run{message, record};
    for (const Ref<FilterRecord>& filter : *filters) {
        if (message.senderName.view() == filter->name.view() || (record && !filter->routed)) continue;
        if (!filter->queue.matches(target) || !filter->hint.matches(message.hint)) continue;
        showRequest(run, *filter, target, direction);
        if (run.consumed) return false;
    }
    message.filtersRan = true;
    return true;
}

bool RunResponseFilters(MessagePtr& response, bool routed) {
    if (!response->ownTags || !response->IsResponse()) return true;
    const Ref<PropertyBag> tags = std::move(response->ownTags);
    const auto filters = g_filters->snapshot();
    if (!filters) return true;

    ResponseTaker taker = nullptr;
    wstr takenQueue;
    {
        const Direction direction = directionOfAnswered(*response, routed);
        FilterRun run{*response, nullptr};
        for (const Ref<FilterRecord>& filter : *filters | std::views::reverse) {
            if (!tags->isBag(filter->name)) continue;
            const PropertyBag tag = tags->getBag(filter->name);
            showResponse(run, *filter, tag, direction);
            if (!run.taker) continue;
            taker = std::exchange(run.taker, nullptr);
            takenQueue = tag.get(kTagQueue, L"");
        }
    }
    if (!taker || routed) return true;
    taker(std::move(response), takenQueue);
    return false;
}

void takeResponseOver(ResponseTaker taker) {
    if (t_currentRun) t_currentRun->taker = taker;
}

bool isInFilterCallback(const MessageHandler& handler) {
    for (const FilterRun* run = t_currentRun; run; run = run->outer) {
        if (run->filter && &run->filter->owner == &handler) return true;
    }
    return false;
}

// What a request callback may do to the message that it is shown.

void MessageFilter::dropRequest() {
    if (t_currentRun && !t_currentRun->message.IsResponse()) t_currentRun->consume(NoQueueHandler);
}

void MessageFilter::respond(const PropertyBag& bag, respType result, MsgBinary* binary, bool detach) {
    if (FilterRun* run = openRequestRun()) run->consume(result, &bag, binary, detach);
}

void MessageFilter::responseFragment(const PropertyBag& bag, MsgBinary* binary, bool detach) {
    if (FilterRun* run = openRequestRun()) run->answer(Ok, &bag, false, binary, detach);
}

void MessageFilter::wantResponse(const PropertyBag* context) {
    FilterRun* run = openRequestRun();
    if (!run) return;
    Message& request = run->message;

    PropertyBag tag;
    tag.add(kTagQueue, request.GetDestinationQueue());
    tag.add(kTagHint, request.hint);
    if (context) tag.addBag(kTagContext, *context, true);
    // A later call adds a tag that nobody reads: the first one decides.
    if (!request.ownTags) request.ownTags = makeRef<PropertyBag>();
    request.ownTags->addBag(record_->name, tag, false);
}

}  // namespace CORE
