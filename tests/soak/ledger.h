#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>

#include "tests/soak/job.h"
#include "tests/soak/tally.h"

namespace soak {

struct Request {
    Job job;
    Way way;
    bool mayTimeOut = false;
    bool mayBeCancelled = false;
};

/// The open requests of one process, by token. It fails the soak unless each gets its fragments in order and then
/// exactly one result that can be explained. Any thread may call it.
class Ledger {
public:
    /// Waits while too many are open.
    void open(const Request& request);
    void addFragment(int64_t token, const CORE::PropertyBag& fragment);
    void close(int64_t token, CORE::respType result, const CORE::PropertyBag& response, const CORE::MsgBinary* binary);

    /// Also fails the soak if a request has been open for too long.
    Tally audit() const;
    bool empty() const;

private:
    struct Entry : Request {
        ULONGLONG deadline;
        int fragmentsSeen = 0;

        std::optional<Outcome> judge(CORE::respType result, bool rightAnswer) const;
        std::string describe() const;
    };

    Entry& entryOf(int64_t token);

    mutable std::mutex lock_;
    std::condition_variable hasRoom_;
    std::map<int64_t, Entry> open_;
    Tally tally_{};
};

}  // namespace soak
