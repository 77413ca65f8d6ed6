#include "messaging/pools/dispatch_queue.h"

#include <relaymesh/log.h>

#include <algorithm>
#include <string_view>

#include "messaging/channel/message_channel.h"
#include "messaging/logged_call.h"
#include "messaging/pools/queue_limits.h"

namespace CORE {
namespace {

constexpr unsigned long kDelayMs = 100;
constexpr uint64_t kBusyLogIntervalMs = 15'000;
constexpr unsigned kMaxPrivilegedThreads = 16;

// In per cent of the threshold.
constexpr unsigned kUsageStep = 10;
constexpr unsigned kDelayingUsage = 80;
constexpr unsigned kFullUsage = 100;

size_t delayThresholdFor(size_t threshold) {
    return std::max<size_t>(threshold * kDelayingUsage / kFullUsage, 1);
}

}  // namespace

bool IsPrivilegedMessage(const Message& message) {
    constexpr const wchar_t* kSystemOperations[] = {L"List", L"Users", L"Plugins", L"Channels"};
    constexpr std::wstring_view kQueuePrefix = L"JavaPelm-";

    const auto hasHint = [&](const wchar_t* hint) { return message.hint.equalsi(hint); };
    const wstr queue = message.GetDestinationQueue();
    return hasHint(L"Diag") || wstr::equalsi(queue.view().substr(0, kQueuePrefix.size()), kQueuePrefix) ||
           (queue.equalsi(L"System") && std::ranges::any_of(kSystemOperations, hasHint));
}

/// Holds one of the places for privileged threads, from before the thread starts until it has ended.
class MessageQueue::PrivilegedThread final : public corerunnable {
public:
    explicit PrivilegedThread(MessageQueue& queue)
        : corerunnable{"PriviligedThread"},
          hasPlace{++queue.privilegedThreads_ <= kMaxPrivilegedThreads},
          queue_{Ref<MessageQueue>::share(&queue)} {}
    ~PrivilegedThread() override { --queue_->privilegedThreads_; }

    void run() override { queue_->handle(std::move(message)); }

    const bool hasPlace;
    MessagePtr message;

private:
    const Ref<MessageQueue> queue_;
};

MessageQueue::MessageQueue(const char* name, Handler handler, void* context, unsigned numThreads,
                           unsigned queueThreshold, StateFunction onState, ExitFunction onExit, void* exitArgument)
    : corepooledqueue{name, effectiveThreads(numThreads), delayThresholdFor(effectiveThreshold(queueThreshold)),
                      kDelayMs},
      handler_{handler},
      context_{context},
      onState_{onState},
      onExit_{onExit},
      exitArgument_{exitArgument},
      threshold_{effectiveThreshold(queueThreshold)} {
    SysMessage(kDebug, L"%s MessageQueue started with numThreads=%u, queueTreshold=%u", GetExeBaseName(),
               effectiveThreads(numThreads), effectiveThreshold(queueThreshold));
    startFirstThread();
}

MessageQueue::~MessageQueue() {
    if (onExit_) onExit_(exitArgument_);
}

void MessageQueue::DispatchEnqueue(MessagePtr message) {
    const auto [waiting, saturated] = load();
    if (saturated && IsPrivilegedMessage(*message) && startPrivilegedThread(message)) return;

    raiseUsageLevel(waiting + 1);
    if (waiting >= threshold_) return refuseAsBusy(*message);
    raiseMark(highWaterMark_, waiting + 1);
    const bool overtakes = message->kind == MessageKind::Cancel;
    Push(std::move(message), overtakes);
}

bool MessageQueue::RemoveQueued(const wchar_t* id, const MessageChannel* channel) {
    const size_t removed = removeIf([&](const Message& message) { return message.IsNamedBy(id, channel); }).size();
    for (size_t i = 0; i < removed; ++i) lowerUsageLevel(load().waiting);
    return removed != 0;
}

void MessageQueue::QueueHandler(MessagePtr message, size_t remaining) {
    lowerUsageLevel(remaining);
    handle(std::move(message));
}

void MessageQueue::QueueReject(MessagePtr message) {
    callLoggingFailure(L"EXCEPTION in MessageQueue::QueueReject", [&] { message->AnswerWith(respType::ShuttingDown); });
}

void MessageQueue::QueueStateChange(State state) {
    if (!onState_) return;
    callLoggingFailure(L"EXCEPTION in MessageQueue::QueueStateChange",
                       [&] { onState_(state != State::Running, context_); });
}

void MessageQueue::handle(MessagePtr message) {
    callLoggingFailure(L"EXCEPTION in MessageQueue::QueueHandler", [&] { handler_(std::move(message), context_); });
}

/// False leaves the message with the caller.
bool MessageQueue::startPrivilegedThread(MessagePtr& message) {
    const auto thread = makeRef<PrivilegedThread>(*this);
    if (!thread->hasPlace) return false;

    SysMessage(kDebug, L"creating thread for privileged message");
    thread->message = std::move(message);
    if (thread->start()) return true;
    message = std::move(thread->message);
    return false;
}

void MessageQueue::refuseAsBusy(Message& message) {
    const uint64_t now = GetTickCount64();
    uint64_t due = nextBusyLogTick_;
    if (now > due && nextBusyLogTick_.compare_exchange_strong(due, now + kBusyLogIntervalMs)) {
        SysMessage(kWarn, L"Relaymesh dispatch queue treshold reached, return busy");
    }
    message.AnswerWith(respType::SystemBusy);
}

// The level moves one step at a time. Of the threads that see the same step, one takes and logs it.

void MessageQueue::raiseUsageLevel(size_t waiting) {
    unsigned previous = usageLevel_;
    const unsigned level = previous + kUsageStep;
    if (waiting * kFullUsage / threshold_ < level || !usageLevel_.compare_exchange_strong(previous, level)) return;

    if (level < kDelayingUsage) {
        SysMessage(kDebug, L"Dispatch queue usage reached %u%%", level);
    } else if (level < kFullUsage) {
        SysMessage(kWarn, L"Dispatch queue usage reached %u%%, now delaying incoming messages.", level);
    } else {
        SysMessage(kWarn, L"Dispatch queue FULL, now will start returning SystemBusy!");
    }
}

void MessageQueue::lowerUsageLevel(size_t waiting) {
    unsigned level = usageLevel_;
    if (waiting * kFullUsage / threshold_ + 1 >= level) return;
    if (!usageLevel_.compare_exchange_strong(level, level - kUsageStep)) return;

    if (level < kDelayingUsage) {
        SysMessage(kDebug, L"Dispatch queue usage now below %u%%", level);
    } else if (level == kDelayingUsage) {
        SysMessage(kInfo, L"Dispatch queue usage now below %u%%, stop delay of incoming messages.", level);
    } else {
        SysMessage(kInfo, L"Dispatch queue usage now below %u%%, still delaying incoming messages.",
                   std::min(level, kFullUsage));
    }
}

}  // namespace CORE
