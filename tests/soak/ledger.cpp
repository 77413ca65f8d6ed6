#include "tests/soak/ledger.h"

#include "tests/soak/require.h"
#include "tests/support/deadline.h"
#include "tests/support/files.h"

namespace soak {
namespace {

using namespace CORE;

/// With all clients together this stays below the length at which a dispatch queue answers SystemBusy.
constexpr size_t kMostOpen = 32;

}  // namespace

std::optional<Outcome> Ledger::Entry::judge(respType result, bool rightAnswer) const {
    const auto onlyIf = [](bool holds, Outcome outcome) { return holds ? std::optional{outcome} : std::nullopt; };
    const bool complete = rightAnswer && fragmentsSeen == job.fragments;
    switch (result) {
        case respType::Ok: return onlyIf(complete && job.task == Task::Answer, Outcome::Answered);
        case respType::Error: return onlyIf(complete && job.task == Task::Refuse, Outcome::Refused);
        case respType::Timeout: return onlyIf(mayTimeOut, Outcome::TimedOut);
        case respType::Cancelled: return onlyIf(mayBeCancelled, Outcome::Cancelled);
        case respType::ShuttingDown: return onlyIf(way != Way::InProcess, Outcome::PeerGone);
        case respType::RoutingFailed:
        case respType::NoQueueHandler: return onlyIf(way == Way::Direct || way == Way::Relayed, Outcome::PeerGone);
        default: return std::nullopt;
    }
}

std::string Ledger::Entry::describe() const {
    return mstr::printf("request %llx (%s to %s, task %d, %zu bytes, %d of %d fragments)", job.token,
                        kWayNames[static_cast<size_t>(way)], support::narrow(job.queue).c_str(),
                        static_cast<int>(job.task), job.attachmentSize, fragmentsSeen, job.fragments)
        .c_str();
}

Ledger::Entry& Ledger::entryOf(int64_t token) {
    const auto found = open_.find(token);
    require(found != open_.end(), "something has come for a request that already had its result");
    return found->second;
}

void Ledger::open(const Request& request) {
    std::unique_lock held{lock_};
    hasRoom_.wait(held, [&] { return open_.size() < kMostOpen; });
    open_.emplace(request.job.token, Entry{request, GetTickCount64() + support::kDeadlineMs});
}

void Ledger::addFragment(int64_t token, const PropertyBag& fragment) {
    const std::lock_guard held{lock_};
    Entry& entry = entryOf(token);
    if (!entry.job.isFragment(entry.fragmentsSeen++, fragment)) fail(entry.describe() + " got a wrong fragment");
}

void Ledger::close(int64_t token, respType result, const PropertyBag& response, const MsgBinary* binary) {
    const std::lock_guard held{lock_};
    const Entry& entry = entryOf(token);
    const std::optional<Outcome> outcome = entry.judge(result, entry.job.isAnswer(response, binary));
    if (!outcome) {
        fail(entry.describe() + " ended wrongly, with " + support::narrow(MessageHandler::respTypeName(result).view()));
    }
    ++tally_[static_cast<size_t>(entry.way)][static_cast<size_t>(*outcome)];
    open_.erase(token);
    hasRoom_.notify_one();
}

Tally Ledger::audit() const {
    const std::lock_guard held{lock_};
    for (const auto& [token, entry] : open_) {
        if (GetTickCount64() > entry.deadline) fail(entry.describe() + " hangs");
    }
    return tally_;
}

bool Ledger::empty() const {
    const std::lock_guard held{lock_};
    return open_.empty();
}

}  // namespace soak
